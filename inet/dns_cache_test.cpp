// The cache's bound: the least recently used name goes first, a name that is
// looked up counts as used, and expired entries go when a look-up meets them.
#include "inet/dns_cache.h"

#include <gtest/gtest.h>

namespace inet {
namespace {

using namespace std::chrono_literals;

const platform::Time t0 = platform::Time(std::chrono::hours(24 * 365 * 50));

DNSEntry entry(uint8_t last, platform::Duration lifetime = 60s) {
    return {{IPAddr(192, 0, 2, last)}, t0 + lifetime};
}

TEST(DNSCache, TheLeastRecentlyUsedNameMakesRoom) {
    DNSCache cache(3);
    cache.Store("a", entry(1));
    cache.Store("b", entry(2));
    cache.Store("c", entry(3));
    ASSERT_TRUE(cache.Find("a", t0));    // a is used again: b is now the oldest
    cache.Store("c", entry(4));          // replacing counts as use too
    cache.Store("d", entry(5));
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_FALSE(cache.Find("b", t0)) << "the least recently used name stayed";
    for (auto [n, last] : {std::pair{"a", 1}, {"c", 4}, {"d", 5}}) {
        auto e = cache.Find(n, t0);
        ASSERT_TRUE(e) << n;
        EXPECT_EQ(e->Addrs, std::vector<IPAddr>{IPAddr(192, 0, 2, uint8_t(last))}) << n;
    }
}

TEST(DNSCache, ExpiredEntriesGoWhenMet) {
    DNSCache cache;
    cache.Store("short", entry(1, 10s));
    cache.Store("long", entry(2, 100s));
    EXPECT_TRUE(cache.Find("short", t0 + 9s));
    EXPECT_FALSE(cache.Find("short", t0 + 10s)) << "used at the moment it expires";
    EXPECT_EQ(cache.Size(), 1u) << "the expired entry was kept";
    EXPECT_TRUE(cache.Find("long", t0 + 10s));
}

}  // namespace
}  // namespace inet
