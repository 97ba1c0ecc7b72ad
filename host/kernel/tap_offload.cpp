#include "host/kernel/tap_offload.h"

#include <linux/if_tun.h>

#include <algorithm>
#include <cstring>

namespace host::kernel {
namespace {

constexpr size_t ethernetSize = 14;
constexpr uint16_t etherIPv4 = 0x0800;
constexpr uint8_t protoTCP = 6;
constexpr uint8_t tcpFIN = 0x01, tcpPSH = 0x08, tcpACK = 0x10, tcpCWR = 0x80;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// The one's complement sum of `b` in the host's byte order, eight bytes at a
// time as two 32-bit halves (no carry is lost below 2^32 words, and the
// loop vectorises); the order of the bytes only swaps the folded result
// (RFC 1071).
uint64_t addNative(std::span<const uint8_t> b) {
    const uint8_t* p = b.data();
    size_t n = b.size();
    uint64_t sum = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        sum += (w & 0xffffffff) + (w >> 32);
    }
    for (; n >= 2; p += 2, n -= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (n == 1) {
        const uint8_t last[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

// addNative's sum of `from`, copied into `to` on the way: each byte is
// loaded once. Summed apart, before or after the copy, the loads of the
// sum stalled on memory and took more samples than the rest of the cutting.
uint64_t copyAndAdd(uint8_t* to, const uint8_t* from, size_t n) {
    uint64_t sum = 0;
    for (; n >= 8; from += 8, to += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, from, 8);
        std::memcpy(to, &w, 8);
        sum += (w & 0xffffffff) + (w >> 32);
    }
    std::memcpy(to, from, n);
    return sum + addNative({to, n});
}

// A native sum folded to 16 bits, as a number in network byte order.
uint16_t fold16(uint64_t s) {
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    uint8_t bytes[2];
    const auto folded = uint16_t(s);
    std::memcpy(bytes, &folded, 2);
    return get16(bytes);
}

// The sum of `b` folded to 16 bits, as a number in network byte order. Only
// the last of several spans summed apart may have an odd length.
uint16_t sum16(std::span<const uint8_t> b) { return fold16(addNative(b)); }

uint16_t add16(uint16_t a, uint16_t b) {
    uint32_t s = uint32_t(a) + b;
    return uint16_t((s & 0xffff) + (s >> 16));
}

// The sum of the IPv4 pseudo-header of a TCP segment of `length` bytes.
uint16_t pseudoSum(const uint8_t* ip, size_t length) {
    uint16_t s = sum16({ip + 12, 8});
    s = add16(s, protoTCP);
    return add16(s, uint16_t(length));
}

void putIPChecksum(uint8_t* ip, size_t ipLength) {
    put16(ip + 10, 0);
    put16(ip + 10, uint16_t(~sum16({ip, ipLength})));
}

// An IPv4 TCP frame's layout, checked against its length.
struct TCPFrame {
    size_t IPLength = 0, TCPLength = 0, Payload = 0;

    static bool Parse(std::span<const uint8_t> f, TCPFrame& out) {
        if (f.size() < ethernetSize + 20 || get16(f.data() + 12) != etherIPv4) return false;
        const uint8_t* ip = f.data() + ethernetSize;
        const size_t ipLength = size_t(ip[0] & 0x0f) * 4;
        const size_t total = get16(ip + 2);
        if (ip[0] >> 4 != 4 || ipLength < 20 || ip[9] != protoTCP || ethernetSize + total > f.size()) return false;
        if ((get16(ip + 6) & 0x3fff) != 0) return false;  // a fragment
        if (total < ipLength + 20) return false;
        const size_t tcpLength = size_t(ip[ipLength + 12] >> 4) * 4;
        if (tcpLength < 20 || total < ipLength + tcpLength) return false;
        out = {ipLength, tcpLength, total - ipLength - tcpLength};
        return true;
    }
    size_t Headers() const { return ethernetSize + IPLength + TCPLength; }
};

}  // namespace

OffloadHeader OffloadHeader::Parse(std::span<const uint8_t, size> b) {
    OffloadHeader h;
    h.Flags = b[0];
    h.SegmentType = b[1];
    std::memcpy(&h.HeaderLength, &b[2], 2);
    std::memcpy(&h.SegmentSize, &b[4], 2);
    std::memcpy(&h.ChecksumStart, &b[6], 2);
    std::memcpy(&h.ChecksumOffset, &b[8], 2);
    return h;
}

std::array<uint8_t, OffloadHeader::size> OffloadHeader::Bytes() const {
    std::array<uint8_t, size> b{};
    b[0] = Flags;
    b[1] = SegmentType;
    std::memcpy(&b[2], &HeaderLength, 2);
    std::memcpy(&b[4], &SegmentSize, 2);
    std::memcpy(&b[6], &ChecksumStart, 2);
    std::memcpy(&b[8], &ChecksumOffset, 2);
    return b;
}

unsigned TapOffloads() { return TUN_F_CSUM | TUN_F_TSO4; }

// ---- cutting what Linux hands over

bool FrameCutter::Load(size_t n) {
    next_ = count_ = 0;
    if (n <= OffloadHeader::size || n > read_.size()) return false;
    packetLength_ = n - OffloadHeader::size;
    const auto h = OffloadHeader::Parse(std::span(read_).first<OffloadHeader::size>());
    if (h.SegmentType == OffloadHeader::segmentTCPv4) return loadSegments(h);
    if (h.SegmentType != OffloadHeader::segmentNone) return false;  // a kind this system never asks for
    return loadWhole(h);
}

bool FrameCutter::loadSegments(const OffloadHeader& h) {
    TCPFrame f;
    if (!TCPFrame::Parse(std::span(read_).subspan(OffloadHeader::size, packetLength_), f) || h.SegmentSize == 0)
        return false;
    ipLength_ = f.IPLength;
    tcpLength_ = f.TCPLength;
    segmentSize_ = h.SegmentSize;
    payload_ = f.Payload;
    cutting_ = true;
    count_ = std::max<size_t>(1, (payload_ + segmentSize_ - 1) / segmentSize_);
    return true;
}

// A packet that is a frame already, perhaps with its checksum left to us.
bool FrameCutter::loadWhole(const OffloadHeader& h) {
    uint8_t* p = read_.data() + OffloadHeader::size;
    if ((h.Flags & OffloadHeader::needsChecksum) != 0) {
        const size_t start = h.ChecksumStart, at = start + h.ChecksumOffset;
        if (at + 2 > packetLength_) return false;
        // The field holds the pseudo-header's sum; the rest is added to it.
        const uint16_t sum = uint16_t(~sum16({p + start, packetLength_ - start}));
        put16(p + at, sum == 0 ? 0xffff : sum);
    }
    cutting_ = false;
    count_ = 1;
    return true;
}

size_t FrameCutter::Next(std::span<uint8_t> out) {
    const uint8_t* packet = read_.data() + OffloadHeader::size;
    const size_t k = next_++;
    if (!cutting_) {
        if (out.size() < packetLength_) return 0;
        std::memcpy(out.data(), packet, packetLength_);
        return packetLength_;
    }
    const size_t headers = ethernetSize + ipLength_ + tcpLength_;
    const size_t offset = k * segmentSize_;
    const size_t length = std::min(segmentSize_, payload_ - offset);
    if (out.size() < headers + length) return 0;
    uint8_t* f = out.data();
    std::memcpy(f, packet, headers);
    const uint16_t payloadSum = fold16(copyAndAdd(f + headers, packet + headers + offset, length));
    uint8_t* ip = f + ethernetSize;
    uint8_t* tcp = ip + ipLength_;
    // Each frame's headers as Linux's own segmentation writes them.
    put16(ip + 2, uint16_t(ipLength_ + tcpLength_ + length));
    put16(ip + 4, uint16_t(get16(ip + 4) + k));
    putIPChecksum(ip, ipLength_);
    put32(tcp + 4, get32(tcp + 4) + uint32_t(offset));
    if (k > 0) tcp[13] &= uint8_t(~tcpCWR);
    if (k + 1 < count_) tcp[13] &= uint8_t(~(tcpFIN | tcpPSH));
    put16(tcp + 16, 0);
    // The header's length is a multiple of four, so its sum and the
    // payload's add up to the segment's.
    const uint16_t headerSum = add16(pseudoSum(ip, tcpLength_ + length), sum16({tcp, tcpLength_}));
    const uint16_t sum = add16(headerSum, payloadSum);
    put16(tcp + 16, uint16_t(~sum));
    return headers + length;
}

// ---- joining the stack's segments

namespace {

// Whether `next` continues `previous` in a run that begins with `first`.
bool continues(std::span<const uint8_t> first, const TCPFrame& f1, std::span<const uint8_t> previous,
               const TCPFrame& fp, std::span<const uint8_t> next, const TCPFrame& fn) {
    if (fn.IPLength != f1.IPLength || fn.TCPLength != f1.TCPLength) return false;
    if (fp.Payload != f1.Payload || fn.Payload == 0 || fn.Payload > f1.Payload) return false;
    const uint8_t* a = first.data();
    const uint8_t* b = next.data();
    const uint8_t* ipA = a + ethernetSize;
    const uint8_t* ipB = b + ethernetSize;
    const uint8_t* ipP = previous.data() + ethernetSize;
    // Ethernet header; IP version to TOS; flags to protocol; addresses and options.
    if (std::memcmp(a, b, ethernetSize) != 0 || ipA[0] != ipB[0] || ipA[1] != ipB[1] ||
        std::memcmp(ipA + 6, ipB + 6, 4) != 0 || std::memcmp(ipA + 12, ipB + 12, f1.IPLength - 12) != 0)
        return false;
    if (get16(ipB + 4) != uint16_t(get16(ipP + 4) + 1)) return false;
    const uint8_t* tcpA = ipA + f1.IPLength;
    const uint8_t* tcpB = ipB + f1.IPLength;
    const uint8_t* tcpP = ipP + f1.IPLength;
    // Ports; acknowledgement; header length; window; urgent pointer and options.
    if (std::memcmp(tcpA, tcpB, 4) != 0 || std::memcmp(tcpA + 8, tcpB + 8, 5) != 0 ||
        std::memcmp(tcpA + 14, tcpB + 14, 2) != 0 || std::memcmp(tcpA + 18, tcpB + 18, f1.TCPLength - 18) != 0)
        return false;
    if (tcpP[13] != tcpACK || (tcpB[13] != tcpACK && tcpB[13] != (tcpACK | tcpPSH))) return false;
    return get32(tcpB + 4) == get32(tcpP + 4) + uint32_t(fp.Payload);
}

}  // namespace

size_t JoinableRun(std::span<const std::span<const uint8_t>> frames, size_t limit) {
    if (frames.size() < 2) return frames.size();
    TCPFrame first;
    if (!TCPFrame::Parse(frames[0], first) || first.Payload == 0 || frames[0].size() != first.Headers() + first.Payload)
        return 1;
    size_t count = 1;
    size_t ipBytes = first.IPLength + first.TCPLength + first.Payload;
    TCPFrame previous = first;
    for (; count < frames.size(); count++) {
        TCPFrame next;
        if (!TCPFrame::Parse(frames[count], next) || frames[count].size() != next.Headers() + next.Payload ||
            ipBytes + next.Payload > limit ||
            !continues(frames[0], first, frames[count - 1], previous, frames[count], next))
            break;
        ipBytes += next.Payload;
        previous = next;
        // A shorter or pushed segment ends the run.
        if (next.Payload < first.Payload || frames[count][ethernetSize + first.IPLength + 13] != tcpACK) {
            count++;
            break;
        }
    }
    return count;
}

std::vector<uint8_t> JoinedHeaders(std::span<const std::span<const uint8_t>> frames, OffloadHeader& h) {
    TCPFrame first, last;
    TCPFrame::Parse(frames.front(), first);
    TCPFrame::Parse(frames.back(), last);
    const size_t payload = first.Payload * (frames.size() - 1) + last.Payload;
    std::vector<uint8_t> headers(frames.front().begin(), frames.front().begin() + ptrdiff_t(first.Headers()));
    uint8_t* ip = headers.data() + ethernetSize;
    uint8_t* tcp = ip + first.IPLength;
    const size_t tcpBytes = first.TCPLength + payload;
    put16(ip + 2, uint16_t(first.IPLength + tcpBytes));
    putIPChecksum(ip, first.IPLength);
    tcp[13] = frames.back()[ethernetSize + first.IPLength + 13];  // a push on the last segment
    // The checksum is left to the offload: the field holds the pseudo-header's sum.
    put16(tcp + 16, pseudoSum(ip, tcpBytes));
    h = OffloadHeader{.Flags = OffloadHeader::needsChecksum,
                      .SegmentType = OffloadHeader::segmentTCPv4,
                      .HeaderLength = uint16_t(first.Headers()),
                      .SegmentSize = uint16_t(first.Payload),
                      .ChecksumStart = uint16_t(ethernetSize + first.IPLength),
                      .ChecksumOffset = 16};
    return headers;
}

}  // namespace host::kernel
