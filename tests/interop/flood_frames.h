// The frames of the two floods a hostile host on the link sends: echo
// requests from ever new addresses of the subnet that never answer for
// themselves, and ARP requests for the stack's address from ever new senders.
#pragma once

#include <cstdint>
#include <vector>

#include "inet/testing/frames.h"

namespace interop {

// Echo request number i to `dst` on a /16, from one of `hosts` (at most
// 65,000) addresses of its subnet (never the first 256, where the test's
// hosts live).
inline std::vector<uint8_t> EchoFromAbsentHost(uint64_t i, const inet::HardwareAddr& dstMAC, inet::IPAddr dst,
                                               uint32_t hosts = 65000) {
    using namespace inet::testing;
    const inet::IPAddr src = inet::IPAddr::FromUint32((dst.Uint32() & 0xffff0000) + 256 + uint32_t(i % hosts));
    const inet::HardwareAddr mac{{0x02, 0x66, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
    return Ethernet(dstMAC, mac, 0x0800,
                    IPv4({.Src = src, .Dst = dst, .Proto = 1}, icmp(8, 0, uint16_t(i >> 16), uint16_t(i), {})));
}

// ARP request number i for `target`, from a sender of its own.
inline std::vector<uint8_t> ARPFromNewSender(uint64_t i, inet::IPAddr target) {
    using namespace inet::testing;
    const inet::IPAddr sender = inet::IPAddr::FromUint32(0x0a000000 + uint32_t(i % 0xffffff) + 1);
    const inet::HardwareAddr mac{{0x02, 0x67, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
    return Ethernet(inet::Broadcast, mac, 0x0806, ARPPacket(1, mac, sender, inet::HardwareAddr{}, target));
}

// UDP datagram number i to the DHCP client's port of `dst`, from an address
// of its own among 65,000 of the subnet and a port other than the server's:
// answered by a port-unreachable message when it gets in.
inline std::vector<uint8_t> UDPToDHCPClientPort(uint64_t i, const inet::HardwareAddr& dstMAC, inet::IPAddr dst) {
    using namespace inet::testing;
    const inet::IPAddr src = inet::IPAddr::FromUint32((dst.Uint32() & 0xffff0000) + 256 + uint32_t(i % 65000));
    const inet::HardwareAddr mac{{0x02, 0x68, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
    const uint16_t sport = uint16_t(1024 + i % 60000);
    return Ethernet(dstMAC, mac, 0x0800, IPv4({.Src = src, .Dst = dst, .Proto = 17}, udp(src, dst, sport, 68, {1, 2, 3})));
}

}  // namespace interop
