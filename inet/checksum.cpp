#include "inet/checksum.h"

#include <bit>
#include <cstring>

namespace inet {

uint64_t AddWords(std::span<const uint8_t> data, uint64_t sum) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    // Eight bytes at a time, as two words in the machine's own byte order:
    // the one's-complement sum of byte-swapped words is the byte-swapped sum,
    // so the folded sum needs one swap at the end (RFC 1071, section 2(B)).
    uint64_t wide = 0;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        wide += (w & 0xffffffff) + (w >> 32);
        p += 8;
        n -= 8;
    }
    uint16_t bulk = FoldSum(wide);
    if constexpr (std::endian::native == std::endian::little) bulk = uint16_t(bulk << 8 | bulk >> 8);
    sum += bulk;
    while (n >= 2) {
        sum += uint32_t(p[0]) << 8 | p[1];
        p += 2;
        n -= 2;
    }
    if (n == 1) sum += uint32_t(p[0]) << 8;
    return sum;
}

uint16_t FoldSum(uint64_t sum) {
    while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
    return uint16_t(sum);
}

}  // namespace inet
