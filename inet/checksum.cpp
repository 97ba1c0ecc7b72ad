#include "inet/checksum.h"

namespace inet {

uint64_t addWords(std::span<const uint8_t> data, uint64_t sum) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    // Eight bytes at a time: the one's-complement sum does not care in which
    // order the words are added, so four big-endian words are taken together
    // and the carries out of each 16-bit lane are kept in the upper halves.
    uint64_t wide = 0;
    while (n >= 8) {
        uint64_t w = uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 |
                     uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 |
                     uint64_t(p[6]) << 8 | uint64_t(p[7]);
        wide += (w >> 48) + ((w >> 32) & 0xffff) + ((w >> 16) & 0xffff) + (w & 0xffff);
        p += 8;
        n -= 8;
    }
    sum += wide;
    while (n >= 2) {
        sum += uint32_t(p[0]) << 8 | p[1];
        p += 2;
        n -= 2;
    }
    if (n == 1) sum += uint32_t(p[0]) << 8;
    return sum;
}

uint16_t foldSum(uint64_t sum) {
    while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
    return uint16_t(sum);
}

}  // namespace inet
