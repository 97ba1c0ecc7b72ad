// The TCP segment format: checked parsing, options, and the headers we write.
#include <gtest/gtest.h>

#include "inet/checksum.h"
#include "inet/records/wire.h"
#include "inet/tcp_segment.h"
#include "inet/testing/frames.h"

namespace inet::testing {
namespace {

// Both addresses also enter the checksum through the pseudo-header, so a segment built for one
// pair fails to parse with another.
constexpr IPAddr src{10, 0, 0, 9};
constexpr IPAddr dst{10, 0, 0, 2};

TEST(TCPSegment, Options) {
    struct Case {
        const char* Name;
        Bytes Options;
        int mss;
        int wscale;
    } cases[] = {
        {"none", {}, 0, -1},
        {"MSS and window scale", {2, 4, 0x05, 0xb4, 1, 3, 3, 7}, 1460, 7},
        {"window scale above 14 is 14", {3, 3, 15}, 0, 14},
        {"NOPs before", {1, 1, 1, 1, 2, 4, 0x02, 0x00}, 512, -1},
        {"end of list stops", {0, 0, 0, 0, 2, 4, 0x02, 0x00}, 0, -1},
        {"unknown kinds are skipped", {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x02, 0x00}, 512, -1},
        {"MSS of the wrong length is skipped", {2, 3, 9, 3, 3, 2}, 0, 2},
        {"length below 2 stops", {3, 1, 7, 2, 4, 0x02, 0x00, 0}, 0, -1},
        {"length beyond the options stops", {2, 4, 0x02, 0x00, 3, 9, 7, 0}, 512, -1},
        {"a lone kind byte at the end stops", {2, 4, 0x02, 0x00, 1, 1, 1, 3}, 512, -1},
    };
    for (const auto& c : cases) {
        // The single data byte puts the end of the header at seg.size() - 1, so the check on
        // Length fails if data is counted or option padding is left out.
        Bytes seg = tcp(src, dst, {.SrcPort = 1, .DstPort = 2, .seq = 7, .flags = 2, .Options = c.Options}, {'x'});
        auto h = TCPHeader::Parse(seg, src, dst);
        ASSERT_TRUE(h) << c.Name;
        EXPECT_EQ(h->MSS, c.mss) << c.Name;
        EXPECT_EQ(h->WScale, c.wscale) << c.Name;
        // The data offset counts 4-byte words: the three option bytes {3, 3, 15} need a fourth,
        // giving Length 24 in a segment of 25.
        EXPECT_EQ(h->Length, seg.size() - 1) << c.Name;
    }
}

TEST(TCPSegment, Refused) {
    Bytes good = tcp(src, dst, {.SrcPort = 1, .DstPort = 2, .seq = 7, .flags = 16}, {'a', 'b'});
    // Changes only the data offset, the upper four bits of byte 12, and makes the checksum right
    // again, so that a refusal can come from the offset alone. The segment has 22 bytes: 4 words
    // are 16, less than the fixed header, and 6 words are 24, past the end.
    auto withOffset = [&](uint8_t words) {
        Bytes b = good;
        b[12] = uint8_t(words << 4);
        // The field must be 0 while the sum is taken, or the old checksum would go into the new
        // one.
        Put16(&b[16], 0);
        Put16(&b[16], checksum(b, pseudoSum(src, dst, 6, uint32_t(b.size()))));
        return b;
    };
    Bytes corrupt = good;
    corrupt.back() ^= 1;
    struct Case {
        const char* Name;
        Bytes Seg;
        IPAddr From;
    } cases[] = {
        {"shorter than a header", Head(good, 19), src},
        {"bad checksum", corrupt, src},
        {"checksum over another source", good, IPAddr{10, 0, 0, 8}},
        {"data offset below 5", withOffset(4), src},
        {"data offset beyond the segment", withOffset(6), src},
    };
    for (const auto& c : cases) EXPECT_FALSE(TCPHeader::Parse(c.Seg, c.From, dst)) << c.Name;
    // The unchanged segment parses, so the refusals above come from what each case changed.
    auto h = TCPHeader::Parse(good, src, dst);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Seq, 7u);
    EXPECT_EQ(h->Flags, 16);
}

TEST(TCPSegment, PutWritesOptionsOnlyWithSYN) {
    TCPHeader syn{.SrcPort = 0x1234, .DstPort = 80, .Seq = 0x01020304, .Ack = 0, .Flags = tcpSYN,
                  .Window = 65535, .MSS = 1460, .WScale = 3};
    ASSERT_EQ(syn.PutLength(), 28u);
    // The 0xee filling shows up any byte Put leaves unwritten, the zero checksum and urgent
    // pointer included.
    Bytes out(28, 0xee);
    syn.Put(out);
    // Byte 12 is 0x70: 20 + 4 (MSS) + 1 (NOP) + 3 (window scale) are 28 bytes, or 7 words.
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 80, 1, 2, 3, 4, 0, 0, 0, 0, 0x70, 2, 0xff, 0xff, 0, 0, 0, 0,  //
                          2, 4, 0x05, 0xb4, 1, 3, 3, 3}));

    TCPHeader synNoScale = syn;
    synNoScale.WScale = -1;
    EXPECT_EQ(synNoScale.PutLength(), 24u);

    // The copy keeps MSS and WScale set; only the missing SYN takes the options away.
    TCPHeader ack = syn;
    ack.Flags = tcpACK;
    ack.Ack = 9;
    ASSERT_EQ(ack.PutLength(), 20u);
    Bytes plain(20);
    ack.Put(plain);
    EXPECT_EQ(plain[12], 0x50);
    auto back = TCPHeader::Parse(
        [&] {
            Bytes b = plain;
            Put16(&b[16], checksum(b, pseudoSum(src, dst, 6, 20)));
            return b;
        }(),
        src, dst);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Ack, 9u);
    EXPECT_EQ(back->MSS, 0);
}

TEST(TCPSegment, SequenceComparisonWraps) {
    // 0xffffff00 - 0x10 is 0xfffffef0, which is -272 as a signed number, so the larger value comes
    // first.
    EXPECT_TRUE(seqLT(0xffffff00u, 0x10u));
    EXPECT_TRUE(seqGT(0x10u, 0xffffff00u));
    EXPECT_TRUE(seqLE(5u, 5u));
    EXPECT_FALSE(seqLT(5u, 5u));
    EXPECT_EQ(maxSeq(0xfffffff0u, 3u), 3u);
}

}  // namespace
}  // namespace inet::testing
