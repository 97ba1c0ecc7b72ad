// The UDP header (RFC 768) and its checksum over the pseudo-header.
#pragma once

#include <cstdint>
#include <span>

#include "inet/records/addr.h"
#include "platform/result.h"

namespace inet {

inline constexpr size_t udpHeader = 8;

struct UDPHeader {
    static constexpr size_t Size = udpHeader;

    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint16_t Length = 0;  // header and data

    // Checks a length field between 8 and the bytes received, and the
    // checksum over the first Length bytes with the pseudo-header of
    // (src, dst) unless the checksum field is 0 (the sender computed none).
    // The data is message[8, Length).
    static platform::Result<UDPHeader> Parse(std::span<const uint8_t> message, IPAddr src, IPAddr dst);

    // Writes the header for `payload` (Length is taken from it) with its
    // checksum; a computed 0 is sent as 0xffff.
    void Put(std::span<uint8_t, Size> out, IPAddr src, IPAddr dst, std::span<const uint8_t> payload) const;
};

}  // namespace inet
