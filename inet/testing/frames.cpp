#include "inet/testing/frames.h"

#include "inet/checksum.h"
#include "inet/records/wire.h"

namespace inet::testing {

namespace {

void appendIP(Bytes& b, IPAddr a) {
    for (uint8_t x : a.Bytes()) b.push_back(x);
}
void appendMAC(Bytes& b, const HardwareAddr& a) { b.insert(b.end(), a.Bytes.begin(), a.Bytes.end()); }

}  // namespace

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

Bytes ethernet(const HardwareAddr& dst, const HardwareAddr& src, uint16_t type, const Bytes& payload) {
    Bytes b;
    appendMAC(b, dst);
    appendMAC(b, src);
    append16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes arpPacket(uint16_t op, const HardwareAddr& senderMAC, IPAddr senderIP, const HardwareAddr& targetMAC,
                IPAddr targetIP) {
    Bytes b;
    append16(b, 1);
    append16(b, 0x0800);
    b.push_back(6);
    b.push_back(4);
    append16(b, op);
    appendMAC(b, senderMAC);
    appendIP(b, senderIP);
    appendMAC(b, targetMAC);
    appendIP(b, targetIP);
    return b;
}

Bytes ipv4(const IPv4Fields& f, const Bytes& payload) {
    size_t headerLength = 20 + f.options.size();
    Bytes b;
    b.push_back(uint8_t(0x40 | headerLength / 4));
    b.push_back(0);
    append16(b, uint16_t(headerLength + payload.size()));
    append16(b, f.id);
    append16(b, f.flagsFragment);
    b.push_back(f.ttl);
    b.push_back(f.proto);
    append16(b, 0);
    appendIP(b, f.src);
    appendIP(b, f.dst);
    b.insert(b.end(), f.options.begin(), f.options.end());
    b.insert(b.end(), payload.begin(), payload.end());
    fixIPv4Checksum(b);
    return b;
}

void fixIPv4Checksum(Bytes& packet) {
    size_t headerLength = size_t(packet[0] & 0x0f) * 4;
    put16(&packet[10], 0);
    put16(&packet[10], checksum(std::span(packet).first(headerLength)));
}

Bytes icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& data) {
    Bytes b{type, code, 0, 0};
    append16(b, id);
    append16(b, seq);
    b.insert(b.end(), data.begin(), data.end());
    put16(&b[2], checksum(b));
    return b;
}

Bytes udp(IPAddr src, IPAddr dst, uint16_t srcPort, uint16_t dstPort, const Bytes& data) {
    Bytes b;
    append16(b, srcPort);
    append16(b, dstPort);
    append16(b, uint16_t(8 + data.size()));
    append16(b, 0);
    b.insert(b.end(), data.begin(), data.end());
    uint16_t c = checksum(b, pseudoSum(src, dst, 17, uint32_t(b.size())));
    put16(&b[6], c == 0 ? 0xffff : c);
    return b;
}

Bytes tcp(IPAddr src, IPAddr dst, const TCPFields& f, const Bytes& data) {
    Bytes options = f.options;
    while (options.size() % 4 != 0) options.push_back(0);
    Bytes b;
    append16(b, f.srcPort);
    append16(b, f.dstPort);
    append16(b, uint16_t(f.seq >> 16));
    append16(b, uint16_t(f.seq));
    append16(b, uint16_t(f.ack >> 16));
    append16(b, uint16_t(f.ack));
    b.push_back(uint8_t((20 + options.size()) / 4 << 4));
    b.push_back(f.flags);
    append16(b, f.wnd);
    append16(b, 0);
    append16(b, 0);
    b.insert(b.end(), options.begin(), options.end());
    b.insert(b.end(), data.begin(), data.end());
    put16(&b[16], checksum(b, pseudoSum(src, dst, 6, uint32_t(b.size()))));
    return b;
}

}  // namespace inet::testing
