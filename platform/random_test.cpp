/*
 * Checks the random functions statistically, with limits loose enough that a sound source
 * practically never fails them.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace platform {
namespace {

TEST(Random, FillsBuffersOfAnySize) {
    for (size_t n : {0u, 1u, 7u, 32u, 256u, 4096u, 100000u}) {
        std::vector<uint8_t> buf(n, 0);
        RandomBytes(buf);
        // Shorter buffers may hold too few distinct values; size 0 only shows that an empty span
        // returns.
        if (n >= 32) {
            std::set<uint8_t> distinct(buf.begin(), buf.end());
            EXPECT_GT(distinct.size(), 8u) << n;
        }
    }
}

TEST(Random, ValuesVary) {
    std::set<uint64_t> seen64;
    std::set<uint32_t> seen32;
    std::set<uint16_t> seen16;
    for (int i = 0; i < 64; ++i) {
        seen64.insert(RandomU64());
        seen32.insert(RandomU32());
        seen16.insert(RandomU16());
    }
    EXPECT_EQ(seen64.size(), 64u);
    EXPECT_GT(seen32.size(), 60u);
    EXPECT_GT(seen16.size(), 40u);
}

TEST(Random, BitsAreBalanced) {
    // Every bit of a u32 is set in roughly half of 4000 draws.
    std::array<int, 32> ones{};
    for (int i = 0; i < 4000; ++i) {
        uint32_t v = RandomU32();
        for (int b = 0; b < 32; ++b) ones[b] += (v >> b) & 1;
    }
    for (int b = 0; b < 32; ++b) {
        // The expected count is 2000 with a standard deviation of about 32 (the root of 4000 / 4),
        // so both limits lie over nine deviations away.
        EXPECT_GT(ones[b], 1700) << b;
        EXPECT_LT(ones[b], 2300) << b;
    }
}

}  // namespace
}  // namespace platform
