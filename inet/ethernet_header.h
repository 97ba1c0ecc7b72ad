// The Ethernet II frame header.
#pragma once

#include <cstdint>
#include <span>

#include "inet/records/hardware_addr.h"
#include "platform/result.h"

namespace inet {

inline constexpr uint16_t etherIPv4 = 0x0800;
inline constexpr uint16_t etherARP = 0x0806;

struct EthernetHeader {
    static constexpr size_t Size = 14;

    HardwareAddr Dst;
    HardwareAddr Src;
    uint16_t Type = 0;

    // The header of a frame; the payload is the frame from byte 14 on.
    static platform::Result<EthernetHeader> Parse(std::span<const uint8_t> frame);
    void Put(std::span<uint8_t, Size> out) const;
};

}  // namespace inet
