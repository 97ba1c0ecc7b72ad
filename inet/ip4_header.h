// The IPv4 header (RFC 791).
#pragma once

#include <cstdint>
#include <span>

#include "inet/records/addr.h"
#include "platform/result.h"

namespace inet {

inline constexpr uint8_t protoICMP = 1;
inline constexpr uint8_t protoTCP = 6;
inline constexpr uint8_t protoUDP = 17;

inline constexpr uint8_t ipTTL = 64;

struct IPv4Header {
    // The header as sent: no options.
    static constexpr size_t Size = 20;
    // Don't fragment set, offset 0.
    static constexpr uint16_t dontFragment = 0x4000;
    static constexpr uint16_t moreFragments = 0x2000;
    static constexpr uint16_t fragmentMask = 0x3fff;  // more-fragments flag and offset

    uint8_t HeaderLength = Size;  // in bytes, options included
    uint8_t TOS = 0;
    uint16_t TotalLength = 0;
    uint16_t ID = 0;
    uint16_t FlagsFragment = dontFragment;
    uint8_t TTL = ipTTL;
    uint8_t Protocol = 0;
    IPAddr Src;
    IPAddr Dst;

    bool IsFragment() const { return (FlagsFragment & fragmentMask) != 0; }

    // Checks version 4, a header length of at least 20 bytes, a total length
    // between the header length and the bytes received, and the header
    // checksum. Options are skipped, not interpreted; bytes after the total
    // length (Ethernet padding) are ignored. The payload is
    // packet[HeaderLength, TotalLength).
    static platform::Result<IPv4Header> Parse(std::span<const uint8_t> packet);

    // Writes a 20-byte header without options (HeaderLength is not used),
    // checksum included.
    void Put(std::span<uint8_t, Size> out) const;
};

}  // namespace inet
