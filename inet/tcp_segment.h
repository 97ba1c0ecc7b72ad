// The TCP segment on the wire (RFC 793 with the MSS option of RFC 879 and the
// window-scale option of RFC 7323): checked parsing of received segments and
// writing of the headers the stack sends, which cannot fail.
#pragma once

#include <cstdint>
#include <span>

#include "inet/records/addr.h"
#include "inet/shared_bytes.h"
#include "platform/result.h"

namespace inet {

inline constexpr uint8_t tcpFIN = 1;
inline constexpr uint8_t tcpSYN = 2;
inline constexpr uint8_t tcpRST = 4;
inline constexpr uint8_t tcpPSH = 8;
inline constexpr uint8_t tcpACK = 16;

// Header length without options.
inline constexpr size_t tcpHeader = 20;
// The largest window-scale shift honoured; larger offers are taken as this.
inline constexpr int tcpMaxShift = 14;

// Sequence numbers compared modulo 2 to the 32nd: a is before b when the
// signed difference a - b is negative.
constexpr bool seqLT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
constexpr bool seqLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
constexpr bool seqGT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
constexpr bool seqGE(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
constexpr uint32_t maxSeq(uint32_t a, uint32_t b) { return seqGT(a, b) ? a : b; }

// The fixed header and the options the stack understands.
struct TCPHeader {
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint32_t Seq = 0;
    uint32_t Ack = 0;
    uint8_t Flags = 0;
    uint16_t Window = 0;
    // The MSS option's value, 0 when absent.
    int MSS = 0;
    // The window-scale option's shift (at most tcpMaxShift), -1 when absent.
    int WScale = -1;
    // Header length in bytes, options included (a multiple of 4, 20 to 60).
    size_t Length = tcpHeader;

    // Checks the checksum with the pseudo-header of (src, dst) over the whole
    // segment, a data offset of at least 5 words and no longer than the
    // segment, and reads the options. A malformed option list ends the
    // options read there; the segment is still good. The data is
    // message[Length, end).
    static platform::Result<TCPHeader> Parse(std::span<const uint8_t> message, IPAddr src, IPAddr dst);

    // The header length Put writes: options only in a segment with SYN: MSS
    // (when MSS > 0), then NOP and window scale (when WScale >= 0).
    size_t PutLength() const;
    // Writes PutLength() bytes into `out`, which holds at least that many,
    // with the checksum field 0 (the sender fills it in).
    void Put(std::span<uint8_t> out) const;
};

// A received segment: the header's values and a view of its data.
struct Segment {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    SharedBytes data;
    int mss = 0;
    int wscale = -1;

    bool Has(uint8_t flag) const { return (flags & flag) != 0; }
    // Sequence space the segment takes: data, plus one for SYN and for FIN.
    uint32_t Len() const {
        return uint32_t(data.size()) + (Has(tcpSYN) ? 1 : 0) + (Has(tcpFIN) ? 1 : 0);
    }
};

// Parses a received message into its header and segment. The data stays a
// view into `message`.
platform::Result<std::pair<TCPHeader, Segment>> ParseSegment(const SharedBytes& message, IPAddr src, IPAddr dst);

}  // namespace inet
