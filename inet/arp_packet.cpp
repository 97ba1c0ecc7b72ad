/*
 * Converts between the 28 wire bytes of an ARP packet and its struct. Reading and writing use the
 * same offsets, so a field moved in one must move in the other.
 */
#include "inet/arp_packet.h"

#include "inet/ethernet_header.h"
#include "inet/records/wire.h"

namespace inet {

namespace {
constexpr uint16_t hardwareEthernet = 1;
}

platform::Result<ARPPacket> ARPPacket::Parse(std::span<const uint8_t> packet) {
    // This check must come first, as the reads below reach byte 27.
    if (packet.size() < Size) return platform::Fail(errTruncated);
    const uint8_t* p = packet.data();
    if (Get16(p) != hardwareEthernet || Get16(p + 2) != etherIPv4 || p[4] != 6 || p[5] != 4)
        return platform::Fail(errBadHeader);
    return ARPPacket{Get16(p + 6), GetMAC(p + 8), GetIP(p + 14), GetMAC(p + 18), GetIP(p + 24)};
}

void ARPPacket::Put(std::span<uint8_t, Size> out) const {
    uint8_t* p = out.data();
    Put16(p, hardwareEthernet);
    Put16(p + 2, etherIPv4);
    p[4] = 6;
    p[5] = 4;
    Put16(p + 6, Op);
    PutMAC(p + 8, SenderMAC);
    PutIP(p + 14, SenderIP);
    PutMAC(p + 18, TargetMAC);
    PutIP(p + 24, TargetIP);
}

}  // namespace inet
