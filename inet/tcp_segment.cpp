/*
 * Converts TCP headers between wire bytes and TCPHeader fields. On input, ParseSegment has Parse
 * check the message and read the header and options, then pairs that header with a Segment
 * carrying the data behind it. On output, a caller sizes its buffer with PutLength before Put
 * fills it, so both must agree on which options go out.
 */
#include "inet/tcp_segment.h"

#include <algorithm>

#include "inet/checksum.h"
#include "inet/ip4_header.h"
#include "inet/records/wire.h"

namespace inet {

namespace {

constexpr uint8_t optEnd = 0;
constexpr uint8_t optNOP = 1;
constexpr uint8_t optMSS = 2;
constexpr uint8_t optWScale = 3;

// Reads the options the stack understands; stops quietly at the first
// malformed one.
void readOptions(std::span<const uint8_t> opts, TCPHeader& h) {
    size_t i = 0;
    while (i < opts.size()) {
        uint8_t kind = opts[i];
        if (kind == optEnd) return;
        if (kind == optNOP) {
            i++;
            continue;
        }
        if (opts.size() - i < 2) return;
        size_t length = opts[i + 1];
        // A length below 2 cannot cover its own two bytes, and 0 would keep the loop on this
        // option forever.
        if (length < 2 || length > opts.size() - i) return;
        if (kind == optMSS && length == 4) h.MSS = Get16(&opts[i + 2]);
        if (kind == optWScale && length == 3) h.WScale = std::min<int>(opts[i + 2], tcpMaxShift);
        i += length;
    }
}

}  // namespace

platform::Result<TCPHeader> TCPHeader::Parse(std::span<const uint8_t> message, IPAddr src, IPAddr dst) {
    if (message.size() < tcpHeader) return platform::Fail(errTruncated);
    // The pseudo-header sum takes in the addresses and message length, so a segment delivered to
    // the wrong address fails too.
    if (!ChecksumOK(message, pseudoSum(src, dst, protoTCP, uint32_t(message.size()))))
        return platform::Fail(errBadChecksum);
    const uint8_t* p = message.data();
    TCPHeader h;
    // The high four bits count 32-bit words: 5 gives 20 bytes, 15 gives 60.
    h.Length = size_t(p[12] >> 4) * 4;
    if (h.Length < tcpHeader) return platform::Fail(errBadHeader);
    if (h.Length > message.size()) return platform::Fail(errTruncated);
    h.SrcPort = Get16(p);
    h.DstPort = Get16(p + 2);
    h.Seq = Get32(p + 4);
    h.Ack = Get32(p + 8);
    h.Flags = p[13];
    h.Window = Get16(p + 14);
    readOptions(message.subspan(tcpHeader, h.Length - tcpHeader), h);
    return h;
}

size_t TCPHeader::PutLength() const {
    if ((Flags & tcpSYN) == 0) return tcpHeader;
    // Window scale takes three bytes plus a NOP, keeping the header a multiple of four: both
    // options make 28.
    return tcpHeader + (MSS > 0 ? 4 : 0) + (WScale >= 0 ? 4 : 0);
}

void TCPHeader::Put(std::span<uint8_t> out) const {
    const size_t length = PutLength();
    uint8_t* p = out.data();
    Put16(p, SrcPort);
    Put16(p + 2, DstPort);
    Put32(p + 4, Seq);
    Put32(p + 8, Ack);
    p[12] = uint8_t(length / 4 << 4);
    p[13] = Flags;
    Put16(p + 14, Window);
    // The checksum stays zero here, since it also covers addresses and data Put is not given.
    Put16(p + 16, 0);
    Put16(p + 18, 0);
    uint8_t* o = p + tcpHeader;
    if ((Flags & tcpSYN) == 0) return;
    if (MSS > 0) {
        o[0] = optMSS;
        o[1] = 4;
        Put16(o + 2, uint16_t(MSS));
        o += 4;
    }
    if (WScale >= 0) {
        o[0] = optNOP;
        o[1] = optWScale;
        o[2] = 3;
        o[3] = uint8_t(WScale);
    }
}

platform::Result<std::pair<TCPHeader, Segment>> ParseSegment(const SharedBytes& message, IPAddr src, IPAddr dst) {
    TCPHeader h = TRY(TCPHeader::Parse(message.Bytes(), src, dst));
    Segment s;
    s.seq = h.Seq;
    s.ack = h.Ack;
    s.flags = h.Flags;
    s.wnd = h.Window;
    s.mss = h.MSS;
    s.wscale = h.WScale;
    // Cannot underflow: Parse refused any header length beyond the message.
    s.data = message.Slice(h.Length, message.size() - h.Length);
    return std::pair{h, std::move(s)};
}

}  // namespace inet
