// The ARP packet for Ethernet and IPv4 (RFC 826).
#pragma once

#include <cstdint>
#include <span>

#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"
#include "platform/result.h"

namespace inet {

inline constexpr uint16_t arpRequest = 1;
inline constexpr uint16_t arpReply = 2;

struct ARPPacket {
    static constexpr size_t Size = 28;

    uint16_t Op = 0;
    HardwareAddr SenderMAC;
    IPAddr SenderIP;
    HardwareAddr TargetMAC;
    IPAddr TargetIP;

    // Accepts hardware type 1, protocol type 0x0800 and address lengths 6
    // and 4; bytes after the 28th (Ethernet padding) are ignored. Any
    // operation is read.
    static platform::Result<ARPPacket> Parse(std::span<const uint8_t> packet);
    void Put(std::span<uint8_t, Size> out) const;
};

}  // namespace inet
