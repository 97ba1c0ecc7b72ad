#include "inet/checksum.h"

#include <bit>
#include <cstring>

namespace inet {

namespace {

// The sum of n bytes from `p` as AddWords adds them; with `copy`, each byte
// is also stored at `to` as it is loaded, so that copying and summing read
// the bytes once.
template <bool copy>
uint64_t addWords(const uint8_t* p, size_t n, [[maybe_unused]] uint8_t* to, uint64_t sum) {
    // Eight bytes at a time, as two words in the machine's own byte order:
    // the one's-complement sum of byte-swapped words is the byte-swapped sum,
    // so the folded sum needs one swap at the end (RFC 1071, section 2(B)).
    uint64_t wide = 0;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (copy) {
            std::memcpy(to, &w, 8);
            to += 8;
        }
        wide += (w & 0xffffffff) + (w >> 32);
        p += 8;
        n -= 8;
    }
    if constexpr (copy) std::memcpy(to, p, n);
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

}  // namespace

uint64_t AddWords(std::span<const uint8_t> data, uint64_t sum) {
    return addWords<false>(data.data(), data.size(), nullptr, sum);
}

uint64_t CopyAndAddWords(uint8_t* to, std::span<const uint8_t> from, uint64_t sum) {
    return addWords<true>(from.data(), from.size(), to, sum);
}

uint16_t FoldSum(uint64_t sum) {
    while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
    return uint16_t(sum);
}

}  // namespace inet
