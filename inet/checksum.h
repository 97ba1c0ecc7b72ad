// The Internet checksum (RFC 1071) and the pseudo-header sum that UDP and TCP
// add to it.
#pragma once

#include <cstdint>
#include <span>

#include "inet/records/addr.h"

namespace inet {

// Adds the bytes as big-endian 16-bit words to `sum` without folding; a
// trailing odd byte is the high byte of a word whose low byte is zero.
uint64_t AddWords(std::span<const uint8_t> data, uint64_t sum = 0);

// AddWords of `from`, which is copied to `to` on the way.
uint64_t CopyAndAddWords(uint8_t* to, std::span<const uint8_t> from, uint64_t sum = 0);

// Folds the carries of a word sum into 16 bits.
uint16_t FoldSum(uint64_t sum);

// The checksum to store: the one's complement of the folded sum of the data
// and the starting value `initial` (a pseudo-header sum, or 0).
inline uint16_t checksum(std::span<const uint8_t> data, uint32_t initial = 0) {
    return uint16_t(~FoldSum(AddWords(data, initial)));
}

// A received header or message checks out when its folded sum, checksum field
// included, is all ones.
inline bool ChecksumOK(std::span<const uint8_t> data, uint32_t initial = 0) {
    return FoldSum(AddWords(data, initial)) == 0xffff;
}

// The pseudo-header sum of UDP and TCP: both addresses as two 16-bit words
// each, the protocol number and the message length, added without folding.
constexpr uint32_t pseudoSum(IPAddr src, IPAddr dst, uint8_t proto, uint32_t length) {
    return (src.Uint32() >> 16) + (src.Uint32() & 0xffff) + (dst.Uint32() >> 16) +
           (dst.Uint32() & 0xffff) + proto + length;
}

}  // namespace inet
