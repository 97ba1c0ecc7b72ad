// Builders of the frames a scripted peer sends to a stack in tests: plain
// byte vectors laid out field by field, so tests can also spoil any field.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"

namespace inet::testing {

using Bytes = std::vector<uint8_t>;

Bytes Ethernet(const HardwareAddr& dst, const HardwareAddr& src, uint16_t type, const Bytes& payload);

Bytes ARPPacket(uint16_t op, const HardwareAddr& senderMAC, IPAddr senderIP, const HardwareAddr& targetMAC,
                IPAddr targetIP);

struct IPv4Fields {
    IPAddr Src;
    IPAddr Dst;
    uint8_t Proto = 0;
    uint16_t ID = 0;
    uint16_t FlagsFragment = 0x4000;
    uint8_t TTL = 64;
    Bytes Options;  // a multiple of 4 bytes
};
// A packet with a correct header checksum.
Bytes IPv4(const IPv4Fields& f, const Bytes& payload);

// An ICMP message with id and sequence in bytes 4-7 and a correct checksum.
Bytes icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& data);

// A UDP datagram with a correct checksum over the pseudo-header.
Bytes udp(IPAddr src, IPAddr dst, uint16_t srcPort, uint16_t dstPort, const Bytes& data);

struct TCPFields {
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 65535;
    Bytes Options;  // padded with zeros to a multiple of 4
};
// A TCP segment with a correct checksum over the pseudo-header.
Bytes tcp(IPAddr src, IPAddr dst, const TCPFields& f, const Bytes& data);

// The bytes of a and b, one after the other.
Bytes operator+(Bytes a, const Bytes& b);
// The first n bytes.
Bytes Head(const Bytes& b, size_t n);

// Re-computes the header checksum of an IPv4 packet after a test changed it.
void FixIPv4Checksum(Bytes& packet);

}  // namespace inet::testing
