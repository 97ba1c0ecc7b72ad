// Addresses, checksums and header formats, checked against bytes written out
// by hand.
#include <gtest/gtest.h>

#include "inet/arp_packet.h"
#include "inet/checksum.h"
#include "inet/ethernet_header.h"
#include "inet/icmp_message.h"
#include "inet/ip4_header.h"
#include "inet/records/wire.h"
#include "inet/udp_header.h"

namespace inet {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HardwareAddr, String) {
    struct Case {
        HardwareAddr Addr;
        const char* Text;
    } cases[] = {
        {{{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}}, "0a:0b:0c:0d:0e:0f"},
        {{{0x02, 0x00, 0x0a, 0x1b, 0x2c, 0x3d}}, "02:00:0a:1b:2c:3d"},
        {Broadcast, "ff:ff:ff:ff:ff:ff"},
        {{}, "00:00:00:00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Addr.String(), c.Text);
}

TEST(IPAddr, ParseAndString) {
    struct Case {
        const char* Text;
        bool Ok;
        IPAddr Addr;
    } cases[] = {
        {"10.0.0.2", true, {10, 0, 0, 2}},
        {"0.0.0.0", true, {}},
        {"255.255.255.255", true, broadcastIP},
        {"256.0.0.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.", false, {}},
        {"01.2.3.4", false, {}},
        {"1..3.4", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto a = IPAddr::Parse(c.Text);
        EXPECT_EQ(a.has_value(), c.Ok) << c.Text;
        // Both conditions are needed: a text accepted by mistake has already failed the check
        // above, and a refused one leaves nothing to dereference.
        if (a && c.Ok) {
            EXPECT_EQ(*a, c.Addr);
            EXPECT_EQ(a->String(), c.Text);
        }
    }
}

TEST(Prefix, ContainsAndDirectedBroadcast) {
    struct Case {
        const char* Prefix;
        IPAddr Inside, Outside, Broadcast;
    } cases[] = {
        {"10.0.0.2/24", {10, 0, 0, 200}, {10, 0, 1, 1}, {10, 0, 0, 255}},
        {"172.16.5.4/12", {172, 31, 255, 1}, {172, 32, 0, 1}, {172, 31, 255, 255}},
        {"10.0.0.2/32", {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 2}},
        {"10.0.0.2/0", {8, 8, 8, 8}, {10, 0, 0, 2}, broadcastIP},
    };
    for (const auto& c : cases) {
        auto p = Prefix::Parse(c.Prefix);
        ASSERT_TRUE(p) << c.Prefix;
        EXPECT_EQ(p->String(), c.Prefix);
        EXPECT_TRUE(p->Contains(c.Inside)) << c.Prefix;
        // A /0 prefix holds every address, so that row's Outside is only a filler and must not be
        // checked.
        if (p->Bits > 0) {
            EXPECT_FALSE(p->Contains(c.Outside)) << c.Prefix;
        }
        EXPECT_EQ(subnetBroadcast(*p), c.Broadcast) << c.Prefix;
    }
    EXPECT_FALSE(Prefix::Parse("10.0.0.0/33"));
    EXPECT_FALSE(Prefix::Parse("10.0.0.0"));
}

TEST(Checksum, KnownSums) {
    struct Case {
        Bytes data;
        uint32_t Initial;
        uint16_t Want;
    } cases[] = {
        // RFC 1071's example: the words sum to 0xddf2.
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0, uint16_t(~0xddf2)},
        // An odd byte is the high byte of a last word.
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01}, 0, uint16_t(~0xdef2)},
        {{}, 0, 0xffff},
        {{}, 0x1fffe, 0x0000},  // folded twice: 0x1fffe -> 0xffff
        // A real IPv4 header with its checksum zeroed: 0xb861.
        {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01,
          0xc0, 0xa8, 0x00, 0xc7},
         0,
         0xb861},
    };
    for (const auto& c : cases) EXPECT_EQ(checksum(c.data, c.Initial), c.Want);
    // Lengths around the wide loop's eight-byte steps agree with a plain sum.
    Bytes data;
    for (int n = 0; n < 40; n++) {
        uint32_t plain = 0;
        for (size_t i = 0; i < data.size(); i += 2)
            plain += uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
        // Only the folded sums have to agree, so AddWords may carry its partial sum differently
        // from the plain loop.
        EXPECT_EQ(FoldSum(AddWords(data)), FoldSum(plain)) << n;
        data.push_back(uint8_t(0xf0 + n * 37));
    }
    // A full segment of ones carries out of every word, and read from an odd
    // address the words are not aligned.
    Bytes ones(1461, 0xff);
    // 1460 bytes make 730 words of 0xffff; their sum is a nonzero multiple of 0xffff, which folds
    // to 0xffff and not to 0.
    EXPECT_EQ(FoldSum(AddWords(std::span(ones).subspan(1))), 0xffff);
    // Adding 0xffff changes nothing in ones' complement, so 729 such words leave the initial
    // value: 729 * 0xffff + 0x1234 splits into a high half of 729 and a low half of 3931, which
    // add up to 4660, or 0x1234 again.
    EXPECT_EQ(checksum(std::span(ones).subspan(1, 1458), 0x1234), uint16_t(~0x1234));
}

TEST(Checksum, PseudoSum) {
    // 10.0.0.2 -> 10.0.0.9, UDP, 12 bytes: 0x0a00+0x0002+0x0a00+0x0009+17+12.
    EXPECT_EQ(pseudoSum({10, 0, 0, 2}, {10, 0, 0, 9}, 17, 12), 0x0a00u + 2 + 0x0a00 + 9 + 17 + 12);
}

TEST(EthernetHeader, RoundTrip) {
    Bytes frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06};
    auto h = EthernetHeader::Parse(frame);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Dst, Broadcast);
    EXPECT_EQ(h->Src.String(), "02:00:00:00:00:01");
    EXPECT_EQ(h->Type, etherARP);
    Bytes out(14);
    h->Put(std::span(out).first<14>());
    EXPECT_EQ(out, frame);
    EXPECT_TRUE(EthernetHeader::Parse(std::span(frame).first(13)).error().Is(errTruncated));
}

TEST(ARPPacket, WireFormat) {
    const Bytes request = {
        0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,              // Ethernet, IPv4, 6, 4, request
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 10, 0, 0, 2,           // sender
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 10, 0, 0, 9,           // target
    };
    ARPPacket p{arpRequest, {{0x02, 0, 0, 0, 0, 0x01}}, {10, 0, 0, 2}, {}, {10, 0, 0, 9}};
    Bytes out(ARPPacket::Size);
    p.Put(std::span(out).first<ARPPacket::Size>());
    EXPECT_EQ(out, request);

    // Ethernet pads short payloads to 46 bytes, so a 28-byte ARP packet can arrive with 18 bytes
    // behind it, which Parse has to ignore.
    Bytes padded = request;
    padded.resize(46);
    auto parsed = ARPPacket::Parse(padded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Op, arpRequest);
    EXPECT_EQ(parsed->SenderIP, IPAddr(10, 0, 0, 2));
    EXPECT_EQ(parsed->TargetIP, IPAddr(10, 0, 0, 9));

    struct Bad {
        size_t At;
        uint8_t Value;
    } spoilt[] = {{1, 6}, {2, 0x86}, {4, 8}, {5, 16}};
    // Each row spoils one fixed field of the otherwise good request: hardware type 6, protocol
    // type 0x8600, hardware address length 8 and protocol address length 16.
    for (auto b : spoilt) {
        Bytes bad = request;
        bad[b.At] = b.Value;
        EXPECT_TRUE(ARPPacket::Parse(bad).error().Is(errBadHeader)) << b.At;
    }
    EXPECT_TRUE(ARPPacket::Parse(std::span(request).first(27)).error().Is(errTruncated));
}

// 10.0.0.2 -> 10.0.0.9, UDP, identification 1, four bytes of payload.
const Bytes goldenIPv4Header = {0x45, 0x00, 0x00, 0x18, 0x00, 0x01, 0x40, 0x00, 0x40, 0x11,
                                0x26, 0xca, 10,   0,    0,    2,    10,   0,    0,    9};

TEST(IPv4Header, WireFormat) {
    // Only five fields are set. The golden bytes also hold version 4 with a 20-byte header, the
    // don't-fragment flag and a time to live of 64, which must come from the defaults or from Put.
    IPv4Header h;
    h.TotalLength = 24;
    h.ID = 1;
    h.Protocol = 17;
    h.Src = {10, 0, 0, 2};
    h.Dst = {10, 0, 0, 9};
    Bytes out(IPv4Header::Size);
    h.Put(std::span(out).first<IPv4Header::Size>());
    EXPECT_EQ(out, goldenIPv4Header);
}

TEST(IPv4Header, ParseChecks) {
    Bytes good = goldenIPv4Header;
    good.insert(good.end(), {1, 2, 3, 4, 0, 0});  // payload and two pad bytes
    auto h = IPv4Header::Parse(good);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->HeaderLength, 20);
    // The buffer is 26 bytes long, but the length comes from the header, so the two pad bytes are
    // not counted.
    EXPECT_EQ(h->TotalLength, 24);
    EXPECT_EQ(h->Src, IPAddr(10, 0, 0, 2));
    EXPECT_FALSE(h->IsFragment());

    struct Case {
        const char* Name;
        size_t At;
        uint8_t Value;
        bool FixChecksum;
        const platform::Error* Want;
    } cases[] = {
        {"version 6", 0, 0x65, true, &errBadHeader},
        {"header length 16", 0, 0x44, true, &errBadHeader},
        {"total below header", 3, 19, true, &errTruncated},
        {"total beyond frame", 3, 31, true, &errTruncated},
        {"checksum", 11, 0xcb, false, &errBadChecksum},
    };
    for (const auto& c : cases) {
        Bytes bad = good;
        bad[c.At] = c.Value;
        // The checksum is made right again after the spoiling, so the field under test is the only
        // fault and Parse has no reason to answer errBadChecksum instead.
        if (c.FixChecksum) {
            // In the 0x44 row the low four bits claim only 16 bytes; the lower bound keeps the sum
            // over a full 20-byte header.
            size_t hl = std::max<size_t>(20, size_t(bad[0] & 0x0f) * 4);
            // The checksum is computed with its own field as zero, so the old bytes must go first.
            bad[10] = bad[11] = 0;
            uint16_t sum = checksum(std::span(bad).first(hl));
            bad[10] = uint8_t(sum >> 8);
            bad[11] = uint8_t(sum);
        }
        auto r = IPv4Header::Parse(bad);
        ASSERT_FALSE(r) << c.Name;
        EXPECT_TRUE(r.error().Is(*c.Want)) << c.Name << ": " << r.error().Message();
    }
    EXPECT_TRUE(IPv4Header::Parse(std::span(good).first(19)).error().Is(errTruncated));
}

TEST(ICMPHeader, EchoRequestWireFormat) {
    // Echo request, id 0x1234, seq 1, data 00 01 02.
    const Bytes golden = {0x08, 0x00, 0xe3, 0xc9, 0x12, 0x34, 0x00, 0x01, 0x00, 0x01, 0x02};
    Bytes out = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x02};
    // The checksum covers the data too, so the three data bytes must be in out before Put fills
    // the first eight. The sum is 0x0800 + 0x1234 + 1 + 1 + 0x0200 = 0x1c36, with the last byte
    // padded on the right, and its complement is 0xe3c9.
    ICMPHeader{icmpEchoRequest, 0, ICMPHeader::EchoKey(0x1234, 1)}.Put(out);
    EXPECT_EQ(out, golden);
    auto h = ICMPHeader::Parse(golden);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ID(), 0x1234);
    EXPECT_EQ(h->Seq(), 1);
    Bytes bad = golden;
    bad[10] ^= 1;
    EXPECT_TRUE(ICMPHeader::Parse(bad).error().Is(errBadChecksum));
    EXPECT_TRUE(ICMPHeader::Parse(std::span(golden).first(7)).error().Is(errTruncated));
}

TEST(UDPHeader, WireFormat) {
    // 10.0.0.2:49152 -> 10.0.0.9:53, data "hi".
    const Bytes golden = {0xc0, 0x00, 0x00, 0x35, 0x00, 0x0a, 0xc3, 0x30, 'h', 'i'};
    const Bytes payload = {'h', 'i'};
    Bytes out(UDPHeader::Size);
    // Put writes only the 8-byte header; payload is passed for the length, 8 + 2 = 10, and for the
    // checksum, and is appended afterwards.
    UDPHeader{49152, 53}.Put(std::span(out).first<UDPHeader::Size>(), {10, 0, 0, 2}, {10, 0, 0, 9}, payload);
    out.insert(out.end(), payload.begin(), payload.end());
    EXPECT_EQ(out, golden);
}

TEST(UDPHeader, ParseChecks) {
    const Bytes golden = {0xc0, 0x00, 0x00, 0x35, 0x00, 0x0a, 0xc3, 0x30, 'h', 'i'};
    IPAddr src{10, 0, 0, 2}, dst{10, 0, 0, 9};
    struct Case {
        const char* Name;
        size_t At;
        uint8_t Value;
        const platform::Error* Want;  // nullptr: accepted
    } cases[] = {
        {"as sent", 0, 0xc0, nullptr},
        {"no checksum", 6, 0x00, nullptr},  // with byte 7 cleared below
        {"wrong checksum", 7, 0x31, &errBadChecksum},
        {"length below 8", 5, 7, &errBadHeader},
        {"length beyond data", 5, 11, &errTruncated},
    };
    // The two length rows upset the checksum as well, yet the length fault is the one that must be
    // reported.
    for (const auto& c : cases) {
        Bytes b = golden;
        b[c.At] = c.Value;
        // A checksum field of zero means the sender computed none, and that takes both bytes: 6
        // was cleared by the row, 7 is cleared here.
        if (std::string_view(c.Name) == "no checksum") b[7] = 0;
        auto h = UDPHeader::Parse(b, src, dst);
        if (c.Want == nullptr) {
            ASSERT_TRUE(h) << c.Name;
            EXPECT_EQ(h->SrcPort, 49152);
            EXPECT_EQ(h->DstPort, 53);
            EXPECT_EQ(h->Length, 10);
        } else {
            ASSERT_FALSE(h) << c.Name;
            EXPECT_TRUE(h.error().Is(*c.Want)) << c.Name;
        }
    }
    // The checksum covers the pseudo-header: the same bytes from elsewhere fail.
    EXPECT_FALSE(UDPHeader::Parse(golden, {10, 0, 0, 3}, dst));
}

TEST(UDPHeader, ComputedZeroIsSentAsAllOnes) {
    // Find a payload whose checksum computes to 0 and check it goes out as 0xffff.
    IPAddr src{10, 0, 0, 2}, dst{10, 0, 0, 9};
    Bytes header(8);
    UDPHeader{1, 2}.Put(std::span(header).first<8>(), src, dst, Bytes{0, 0});
    uint16_t c = uint16_t(header[6] << 8 | header[7]);
    // Adding the checksum value as data makes the sum all ones: complement 0.
    Bytes payload = {uint8_t(c >> 8), uint8_t(c)};
    UDPHeader{1, 2}.Put(std::span(header).first<8>(), src, dst, payload);
    // A zero field would tell the receiver that there is no checksum, so 0xffff, which equals zero
    // in ones' complement, is sent in its place.
    EXPECT_EQ(header[6], 0xff);
    EXPECT_EQ(header[7], 0xff);
    Bytes message = header;
    message.insert(message.end(), payload.begin(), payload.end());
    EXPECT_TRUE(UDPHeader::Parse(message, src, dst));
}

}  // namespace
}  // namespace inet
