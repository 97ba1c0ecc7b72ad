/*
 * Lays out packets byte by byte from the inside out: a test builds a tcp, udp or icmp message,
 * passes it to IPv4 as payload, and passes that result to Ethernet. The builders share no state
 * and return a new vector, so a test can alter one layer before wrapping it in the next. Checksums
 * are written last, over bytes whose checksum field is still zero.
 */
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

// A count past the end is clamped: 100 of a 60-byte frame gives all 60.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

Bytes Ethernet(const HardwareAddr& dst, const HardwareAddr& src, uint16_t type, const Bytes& payload) {
    Bytes b;
    appendMAC(b, dst);
    appendMAC(b, src);
    Append16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ARPPacket(uint16_t op, const HardwareAddr& senderMAC, IPAddr senderIP, const HardwareAddr& targetMAC,
                IPAddr targetIP) {
    Bytes b;
    Append16(b, 1);
    Append16(b, 0x0800);
    b.push_back(6);
    b.push_back(4);
    Append16(b, op);
    appendMAC(b, senderMAC);
    appendIP(b, senderIP);
    appendMAC(b, targetMAC);
    appendIP(b, targetIP);
    return b;
}

Bytes IPv4(const IPv4Fields& f, const Bytes& payload) {
    size_t headerLength = 20 + f.Options.size();
    Bytes b;
    // Version 4 sits in the high nibble and the header length in 4-byte words in the low one: no
    // options give 20 / 4 = 5 and so 0x45, 8 option bytes give 0x47. More than 40 option bytes
    // would carry into the version.
    b.push_back(uint8_t(0x40 | headerLength / 4));
    b.push_back(0);
    Append16(b, uint16_t(headerLength + payload.size()));
    Append16(b, f.ID);
    Append16(b, f.FlagsFragment);
    b.push_back(f.TTL);
    b.push_back(f.Proto);
    Append16(b, 0);
    appendIP(b, f.Src);
    appendIP(b, f.Dst);
    b.insert(b.end(), f.Options.begin(), f.Options.end());
    b.insert(b.end(), payload.begin(), payload.end());
    FixIPv4Checksum(b);
    return b;
}

void FixIPv4Checksum(Bytes& packet) {
    // The length is read from the packet itself, so a changed low nibble also changes how many
    // bytes are summed; the packet must hold that many.
    size_t headerLength = size_t(packet[0] & 0x0f) * 4;
    Put16(&packet[10], 0);
    Put16(&packet[10], checksum(std::span(packet).first(headerLength)));
}

Bytes icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& data) {
    Bytes b{type, code, 0, 0};
    Append16(b, id);
    Append16(b, seq);
    b.insert(b.end(), data.begin(), data.end());
    Put16(&b[2], checksum(b));
    return b;
}

Bytes udp(IPAddr src, IPAddr dst, uint16_t srcPort, uint16_t dstPort, const Bytes& data) {
    Bytes b;
    Append16(b, srcPort);
    Append16(b, dstPort);
    Append16(b, uint16_t(8 + data.size()));
    Append16(b, 0);
    b.insert(b.end(), data.begin(), data.end());
    uint16_t c = checksum(b, pseudoSum(src, dst, 17, uint32_t(b.size())));
    // In UDP over IPv4 a zero checksum means that none was computed, so a sum of 0 goes out as its
    // one's-complement equal, 0xffff.
    Put16(&b[6], c == 0 ? 0xffff : c);
    return b;
}

Bytes tcp(IPAddr src, IPAddr dst, const TCPFields& f, const Bytes& data) {
    Bytes options = f.Options;
    while (options.size() % 4 != 0) options.push_back(0);
    Bytes b;
    Append16(b, f.SrcPort);
    Append16(b, f.DstPort);
    Append16(b, uint16_t(f.seq >> 16));
    Append16(b, uint16_t(f.seq));
    Append16(b, uint16_t(f.ack >> 16));
    Append16(b, uint16_t(f.ack));
    // The data offset counts 4-byte words in the high nibble: 20 bytes give 0x50, 4 option bytes
    // more give 0x60.
    b.push_back(uint8_t((20 + options.size()) / 4 << 4));
    b.push_back(f.flags);
    Append16(b, f.wnd);
    Append16(b, 0);
    Append16(b, 0);
    b.insert(b.end(), options.begin(), options.end());
    b.insert(b.end(), data.begin(), data.end());
    Put16(&b[16], checksum(b, pseudoSum(src, dst, 6, uint32_t(b.size()))));
    return b;
}

}  // namespace inet::testing
