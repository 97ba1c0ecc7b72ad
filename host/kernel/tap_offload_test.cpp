#include "host/kernel/tap_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace host::kernel {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t ack = 0x10, psh = 0x08, fin = 0x01, cwr = 0x80;

// A plain byte-at-a-time checksum, apart from the one under test.
uint16_t referenceSum(const Bytes& b, size_t from, size_t to, uint32_t start = 0) {
    uint32_t s = start;
    for (size_t i = from; i < to; i += 2) s += uint32_t(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

uint32_t pseudo(const Bytes& f, size_t tcpBytes, uint8_t proto) {
    return referenceSum(f, 26, 34) + proto + uint32_t(tcpBytes);
}

// Whether the IP header and the TCP or UDP checksum of frame f are right.
bool checksumsHold(const Bytes& f) {
    const size_t tcpBytes = size_t(f[16] << 8 | f[17]) - 20;
    return referenceSum(f, 14, 34) == 0xffff && referenceSum(f, 34, 34 + tcpBytes, pseudo(f, tcpBytes, f[23])) == 0xffff;
}

struct Segment {
    uint16_t ID = 7;
    uint32_t Seq = 1000;
    uint8_t Flags = ack;
    size_t Payload = 1448;
    uint16_t Window = 5000;
    uint16_t SrcPort = 40000;
    uint8_t Fill = 0;
};

// An Ethernet IPv4 TCP frame with a timestamp option and right checksums.
Bytes tcpFrame(const Segment& s) {
    const size_t tcpLength = 32;
    Bytes f(14 + 20 + tcpLength + s.Payload);
    const uint8_t eth[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    std::memcpy(f.data(), eth, 14);
    uint8_t* ip = f.data() + 14;
    const size_t total = 20 + tcpLength + s.Payload;
    const uint8_t iph[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), uint8_t(s.ID >> 8), uint8_t(s.ID), 0x40, 0,
                             64,   6, 0,  0, 10, 80, 0, 2, 10, 80, 0, 1};
    std::memcpy(ip, iph, 20);
    uint8_t* tcp = ip + 20;
    const uint8_t tcph[32] = {uint8_t(s.SrcPort >> 8), uint8_t(s.SrcPort), 0x14, 0x51, uint8_t(s.Seq >> 24),
                              uint8_t(s.Seq >> 16), uint8_t(s.Seq >> 8), uint8_t(s.Seq), 0, 0, 0x30, 0x39,
                              0x80, s.Flags, uint8_t(s.Window >> 8), uint8_t(s.Window), 0, 0, 0, 0,
                              1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
    std::memcpy(tcp, tcph, 32);
    for (size_t i = 0; i < s.Payload; i++) tcp[32 + i] = uint8_t(s.Fill + i * 7 + (s.Seq + i) % 251);
    const uint16_t ipSum = uint16_t(~referenceSum(f, 14, 34));
    ip[10] = uint8_t(ipSum >> 8);
    ip[11] = uint8_t(ipSum);
    const uint16_t tcpSum = uint16_t(~referenceSum(f, 34, f.size(), pseudo(f, tcpLength + s.Payload, 6)));
    tcp[16] = uint8_t(tcpSum >> 8);
    tcp[17] = uint8_t(tcpSum);
    return f;
}

// The stack's back-to-back segments of one connection, the last one `last`.
std::vector<Bytes> stream(size_t count, size_t lastPayload = 1448, uint8_t lastFlags = ack | psh) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i < count; i++) {
        const bool last = i + 1 == count;
        frames.push_back(tcpFrame({.ID = uint16_t(7 + i),
                                   .Seq = uint32_t(1000 + 1448 * i),
                                   .Flags = last ? lastFlags : ack,
                                   .Payload = last ? lastPayload : 1448}));
    }
    return frames;
}

// Where two lists of frames first differ, for a short failure message.
std::string firstDifference(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
    if (got.size() != want.size()) return "got " + std::to_string(got.size()) + " frames, want " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].size() != want[i].size()) return "frame " + std::to_string(i) + ": length " + std::to_string(got[i].size());
        for (size_t j = 0; j < got[i].size(); j++)
            if (got[i][j] != want[i][j]) return "frame " + std::to_string(i) + ": byte " + std::to_string(j);
    }
    return "";
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& frames) {
    return {frames.begin(), frames.end()};
}

// What Linux would hand over for `frames` (or what we give it): the offload
// header, then the joined segment.
Bytes joined(const std::vector<Bytes>& frames) {
    auto s = spans(frames);
    OffloadHeader h;
    Bytes headers = JoinedHeaders(s, h);
    const auto header = h.Bytes();
    Bytes packet(header.begin(), header.end());
    packet.insert(packet.end(), headers.begin(), headers.end());
    for (const Bytes& f : frames) packet.insert(packet.end(), f.begin() + h.HeaderLength, f.end());
    return packet;
}

std::vector<Bytes> cut(const Bytes& read) {
    FrameCutter c;
    std::memcpy(c.Space().data(), read.data(), read.size());
    std::vector<Bytes> out;
    if (!c.Load(read.size())) return out;
    while (!c.Empty()) {
        Bytes f(1518);
        f.resize(c.Next(f));
        out.push_back(f);
    }
    return out;
}

TEST(TapOffload, JoinedSegmentsAreCutIntoTheSameFrames) {
    // What the stack sends as one write must come back as exactly its
    // frames when Linux cuts it again: identifiers, sequence numbers,
    // lengths, the push on the last only and checksums.
    for (auto [count, last] : std::vector<std::pair<size_t, size_t>>{{2, 1448}, {3, 700}, {45, 1448}, {44, 1}}) {
        const auto frames = stream(count, last);
        ASSERT_EQ(JoinableRun(spans(frames)), count);
        const Bytes packet = joined(frames);
        const auto h = OffloadHeader::Parse(std::span(packet).first<OffloadHeader::size>());
        EXPECT_EQ(h.SegmentType, OffloadHeader::segmentTCPv4);
        EXPECT_EQ(h.SegmentSize, 1448);
        EXPECT_EQ(h.HeaderLength, 66);
        const Bytes ipPacket(packet.begin() + OffloadHeader::size, packet.end());
        EXPECT_EQ(referenceSum(ipPacket, 14, 34), 0xffff) << "the joined IP header's checksum";
        EXPECT_EQ(firstDifference(cut(packet), frames), "") << count << " frames";
    }
}

TEST(TapOffload, LinuxSegmentsAreCutAsLinuxWouldHaveSentThem) {
    // A segment as Linux hands it over: CWR and FIN on the whole, the
    // checksum left to the device; CWR belongs to the first frame, FIN and
    // psh to the last, and every frame's checksums must hold, the last
    // frame's odd length too.
    Bytes whole = tcpFrame({.Seq = 4000000000u, .Flags = ack | psh | fin | cwr, .Payload = 2999});
    const size_t tcpBytes = whole.size() - 34;
    const uint16_t partial = referenceSum(whole, 26, 34, 6 + uint32_t(tcpBytes));
    whole[50] = uint8_t(partial >> 8);
    whole[51] = uint8_t(partial);
    OffloadHeader h{.Flags = OffloadHeader::needsChecksum, .SegmentType = OffloadHeader::segmentTCPv4,
                    .HeaderLength = 66, .SegmentSize = 1400, .ChecksumStart = 34, .ChecksumOffset = 16};
    const auto header = h.Bytes();
    Bytes read(header.begin(), header.end());
    read.insert(read.end(), whole.begin(), whole.end());
    const auto frames = cut(read);
    ASSERT_EQ(frames.size(), 3u);
    const uint8_t wantFlags[] = {ack | cwr, ack, ack | psh | fin};
    const size_t wantPayload[] = {1400, 1400, 199};
    for (size_t i = 0; i < frames.size(); i++) {
        const Bytes& f = frames[i];
        ASSERT_EQ(f.size(), 66 + wantPayload[i]);
        EXPECT_EQ(f[47], wantFlags[i]) << i;
        const uint32_t seq = uint32_t(f[38] << 24 | f[39] << 16 | f[40] << 8 | f[41]);
        EXPECT_EQ(seq, uint32_t(4000000000u + 1400 * i)) << "the sequence number wraps as it should";
        EXPECT_EQ((f[18] << 8 | f[19]), 7 + int(i)) << "IP identifiers";
        EXPECT_TRUE(checksumsHold(f)) << i;
        EXPECT_TRUE(std::equal(f.begin() + 66, f.end(), whole.begin() + 66 + ptrdiff_t(1400 * i))) << i;
    }
}

TEST(TapOffload, AFrameWithItsChecksumLeftIsCompleted) {
    // A UDP datagram whose checksum Linux left to the device (the field
    // holds the pseudo-header's sum), with an odd length.
    Bytes f = tcpFrame({.Payload = 0});
    f.resize(14 + 20 + 8 + 33);
    f[16] = 0, f[17] = uint8_t(f.size() - 14);
    f[23] = 17;  // UDP
    for (size_t i = 42; i < f.size(); i++) f[i] = uint8_t(i * 13);
    f[38] = 0, f[39] = uint8_t(f.size() - 34);
    f[24] = f[25] = 0;
    const uint16_t ipSum = uint16_t(~referenceSum(f, 14, 34));
    f[24] = uint8_t(ipSum >> 8), f[25] = uint8_t(ipSum);
    const uint16_t partial = referenceSum(f, 26, 34, 17 + uint32_t(f.size() - 34));
    f[40] = uint8_t(partial >> 8), f[41] = uint8_t(partial);
    OffloadHeader h{.Flags = OffloadHeader::needsChecksum, .ChecksumStart = 34, .ChecksumOffset = 6};
    const auto header = h.Bytes();
    Bytes read(header.begin(), header.end());
    read.insert(read.end(), f.begin(), f.end());
    const auto frames = cut(read);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(checksumsHold(frames[0]));
    f[40] = frames[0][40], f[41] = frames[0][41];
    EXPECT_EQ(firstDifference(frames, {f}), "") << "only the checksum changes";

    // A frame needing nothing goes through as it is.
    const Bytes plain = tcpFrame({.Payload = 10});
    Bytes read2(OffloadHeader::size, 0);
    read2.insert(read2.end(), plain.begin(), plain.end());
    EXPECT_EQ(firstDifference(cut(read2), {plain}), "");
}

TEST(TapOffload, WhatCannotBeCutIsLost) {
    const Bytes frame = tcpFrame({});
    auto withHeader = [](OffloadHeader h, Bytes packet) {
        const auto header = h.Bytes();
        Bytes read(header.begin(), header.end());
        read.insert(read.end(), packet.begin(), packet.end());
        return read;
    };
    Bytes arp = frame;
    arp.at(13) = 0x06;  // 0x0806
    Bytes udp = frame;
    udp[23] = 17;
    Bytes cutShort = frame;
    cutShort.resize(100);
    const OffloadHeader tso{.SegmentType = OffloadHeader::segmentTCPv4, .SegmentSize = 500};
    const struct {
        std::string Name;
        Bytes Read;
    } cases[] = {
        {"only a header", Bytes(OffloadHeader::size, 0)},
        {"segments of a kind never asked for (UDP)", withHeader({.SegmentType = 3, .SegmentSize = 500}, frame)},
        {"TCP segments that are not IPv4 TCP", withHeader(tso, arp)},
        {"TCP segments in a UDP packet", withHeader(tso, udp)},
        {"TCP segments shorter than their IP length", withHeader(tso, cutShort)},
        {"TCP segments of size 0", withHeader({.SegmentType = OffloadHeader::segmentTCPv4}, frame)},
        {"a checksum to do past the end", withHeader({.Flags = 1, .ChecksumStart = 1500, .ChecksumOffset = 16}, frame)},
    };
    for (const auto& c : cases) EXPECT_TRUE(cut(c.Read).empty()) << c.Name;

    // A frame larger than the caller's room is skipped, and the next one comes.
    FrameCutter c;
    const Bytes read = joined(stream(2));
    std::memcpy(c.Space().data(), read.data(), read.size());
    ASSERT_TRUE(c.Load(read.size()));
    Bytes small(100);
    EXPECT_EQ(c.Next(small), 0u);
    Bytes room(1518);
    EXPECT_EQ(c.Next(room), 66u + 1448);
    EXPECT_TRUE(c.Empty());
}

TEST(TapOffload, OnlyBackToBackSegmentsOfOneConnectionAreJoined) {
    // A run of five full segments where one thing changes at the third:
    // the run ends before it (or just after it, where the change ends a run).
    const struct {
        std::string Name;
        std::function<void(Segment&)> Change;
        size_t Run;
    } cases[] = {
        {"nothing changes", [](Segment&) {}, 5},
        {"another connection", [](Segment& s) { s.SrcPort++; }, 2},
        {"a gap in the sequence", [](Segment& s) { s.Seq += 1; }, 2},
        {"a gap in the identifiers", [](Segment& s) { s.ID += 1; }, 2},
        {"a new window", [](Segment& s) { s.Window++; }, 2},
        {"a pushed segment ends the run", [](Segment& s) { s.Flags = ack | psh; }, 3},
        {"a shorter segment ends the run", [](Segment& s) { s.Payload = 100; }, 3},
        {"a longer segment", [](Segment& s) { s.Payload = 1460; }, 2},
        {"a FIN", [](Segment& s) { s.Flags = ack | fin; }, 2},
        {"an acknowledgement without data", [](Segment& s) { s.Payload = 0; }, 2},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> frames;
        for (size_t i = 0; i < 5; i++) {
            Segment s{.ID = uint16_t(7 + i), .Seq = uint32_t(1000 + 1448 * i)};
            if (i == 2) c.Change(s);
            frames.push_back(tcpFrame(s));
        }
        EXPECT_EQ(JoinableRun(spans(frames)), c.Run) << c.Name;
    }
    const auto frames = stream(10, 1448, ack);
    EXPECT_EQ(JoinableRun(spans(frames), 20 + 32 + 1448 * 4), 4u) << "the size limit";
    const auto lone = stream(1);
    EXPECT_EQ(JoinableRun(spans(lone)), 1u);
    auto pushedFirst = stream(3);
    pushedFirst[0] = tcpFrame({.Flags = ack | psh});
    EXPECT_EQ(JoinableRun(spans(pushedFirst)), 1u) << "a pushed first segment goes alone";
}

}  // namespace
}  // namespace host::kernel
