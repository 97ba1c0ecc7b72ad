/*
 * Turns received bytes into an IPv4Header, and a header back into the 20 bytes that go before a
 * payload. Parse stops at the first check that fails and fills in the fields only once all have
 * passed.
 */
#include "inet/ip4_header.h"

#include "inet/checksum.h"
#include "inet/records/wire.h"

namespace inet {

platform::Result<IPv4Header> IPv4Header::Parse(std::span<const uint8_t> packet) {
    if (packet.size() < Size) return platform::Fail(errTruncated);
    const uint8_t* p = packet.data();
    if (p[0] >> 4 != 4) return platform::Fail(errBadHeader);
    size_t headerLength = size_t(p[0] & 0x0f) * 4;
    size_t total = Get16(p + 2);
    if (headerLength < Size) return platform::Fail(errBadHeader);
    if (total < headerLength || total > packet.size()) return platform::Fail(errTruncated);
    // The sum covers the options too; the line above has made sure that headerLength lies within
    // the packet.
    if (!ChecksumOK(packet.first(headerLength))) return platform::Fail(errBadChecksum);
    IPv4Header h;
    h.HeaderLength = uint8_t(headerLength);
    h.TOS = p[1];
    h.TotalLength = uint16_t(total);
    h.ID = Get16(p + 4);
    h.FlagsFragment = Get16(p + 6);
    h.TTL = p[8];
    h.Protocol = p[9];
    h.Src = GetIP(p + 12);
    h.Dst = GetIP(p + 16);
    return h;
}

void IPv4Header::Put(std::span<uint8_t, Size> out) const {
    uint8_t* p = out.data();
    p[0] = 0x45;
    p[1] = TOS;
    Put16(p + 2, TotalLength);
    Put16(p + 4, ID);
    Put16(p + 6, FlagsFragment);
    p[8] = TTL;
    p[9] = Protocol;
    // The checksum is taken over all 20 bytes, so its own field must be zero meanwhile.
    Put16(p + 10, 0);
    PutIP(p + 12, Src);
    PutIP(p + 16, Dst);
    Put16(p + 10, checksum(out));
}

}  // namespace inet
