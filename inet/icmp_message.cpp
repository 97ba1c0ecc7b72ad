/*
 * Converts the eight-byte ICMP header from and to wire form; the checksum covers the whole message
 * both ways.
 */
#include "inet/icmp_message.h"

#include <cassert>

#include "inet/checksum.h"
#include "inet/records/wire.h"

namespace inet {

platform::Result<ICMPHeader> ICMPHeader::Parse(std::span<const uint8_t> message) {
    if (message.size() < Size) return platform::Fail(errTruncated);
    if (!ChecksumOK(message)) return platform::Fail(errBadChecksum);
    const uint8_t* p = message.data();
    return ICMPHeader{p[0], p[1], Get32(p + 4)};
}

void ICMPHeader::Put(std::span<uint8_t> message) const {
    assert(message.size() >= Size);
    uint8_t* p = message.data();
    p[0] = Type;
    p[1] = Code;
    // The field must be zero while the sum below runs over it.
    Put16(p + 2, 0);
    Put32(p + 4, Rest);
    Put16(p + 2, checksum(message));
}

}  // namespace inet
