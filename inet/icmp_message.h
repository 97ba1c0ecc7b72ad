// The ICMP message header (RFC 792): type, code, checksum and the 32-bit
// field that echo messages split into identifier and sequence number.
#pragma once

#include <cstdint>
#include <span>

#include "platform/result.h"

namespace inet {

inline constexpr uint8_t icmpEchoReply = 0;
inline constexpr uint8_t icmpUnreachable = 3;
inline constexpr uint8_t icmpPortUnreachable = 3;
inline constexpr uint8_t icmpEchoRequest = 8;

struct ICMPHeader {
    static constexpr size_t Size = 8;

    uint8_t Type = 0;
    uint8_t Code = 0;
    // Bytes 4-7 read as one big-endian number: for echo messages the
    // identifier in the high half and the sequence number in the low half
    // (the echo key); zero in error messages.
    uint32_t Rest = 0;

    uint16_t ID() const { return uint16_t(Rest >> 16); }
    uint16_t Seq() const { return uint16_t(Rest); }
    static constexpr uint32_t EchoKey(uint16_t id, uint16_t seq) { return uint32_t(id) << 16 | seq; }

    // Checks the length and the checksum over the whole message.
    static platform::Result<ICMPHeader> Parse(std::span<const uint8_t> message);

    // Writes the header into the first 8 bytes of `message`, whose data must
    // already be in place after them, and the checksum over all of it.
    void Put(std::span<uint8_t> message) const;
};

}  // namespace inet
