#include "inet/arp_packet.h"

#include "inet/ethernet_header.h"
#include "inet/records/wire.h"

namespace inet {

namespace {
constexpr uint16_t hardwareEthernet = 1;
}

platform::Result<ARPPacket> ARPPacket::Parse(std::span<const uint8_t> packet) {
    if (packet.size() < Size) return platform::Fail(errTruncated);
    const uint8_t* p = packet.data();
    if (get16(p) != hardwareEthernet || get16(p + 2) != etherIPv4 || p[4] != 6 || p[5] != 4)
        return platform::Fail(errBadHeader);
    return ARPPacket{get16(p + 6), getMAC(p + 8), getIP(p + 14), getMAC(p + 18), getIP(p + 24)};
}

void ARPPacket::Put(std::span<uint8_t, Size> out) const {
    uint8_t* p = out.data();
    put16(p, hardwareEthernet);
    put16(p + 2, etherIPv4);
    p[4] = 6;
    p[5] = 4;
    put16(p + 6, Op);
    putMAC(p + 8, SenderMAC);
    putIP(p + 14, SenderIP);
    putMAC(p + 18, TargetMAC);
    putIP(p + 24, TargetIP);
}

}  // namespace inet
