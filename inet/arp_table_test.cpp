// The resolution table: bounded, the least recently used entry out first,
// stale entries removed when met.
#include "inet/arp_table.h"

#include <gtest/gtest.h>

namespace inet {
namespace {

using namespace std::chrono_literals;

const platform::Time t0 = platform::Time(std::chrono::hours(1000));

ARPEntry valid(uint8_t mac, platform::Time until) {
    // The final {} sets `ForInput` to false; `Held` is left to its empty default.
    return ARPEntry{HardwareAddr{{2, 0, 0, 0, 0, mac}}, until, nullptr, false, {}};
}

IPAddr host(uint8_t n) { return IPAddr{10, 0, 0, n}; }

TEST(ARPTableTest, FullTableDropsTheLeastRecentlyUsed) {
    ARPTable t(3);
    for (uint8_t n = 1; n <= 3; n++) t.Put(host(n), valid(n, t0 + 300s));
    ASSERT_NE(t.Find(host(1), t0), nullptr);  // 1 used: 2 is now the oldest
    t.Put(host(2), valid(22, t0 + 300s));     // replacing uses it too: 3 is the oldest
    // The table is full, so adding host 4 evicts host 3 and leaves 4, 2, 1 from newest to oldest.
    t.Put(host(4), valid(4, t0 + 300s));
    EXPECT_EQ(t.Size(), 3u);
    EXPECT_EQ(t.Peek(host(3)), nullptr);
    ASSERT_NE(t.Peek(host(2)), nullptr);
    EXPECT_EQ(t.Peek(host(2))->mac, (HardwareAddr{{2, 0, 0, 0, 0, 22}}));
    // These 95 additions push out everything before them, so just the last three, 97 to 99,
    // remain.
    for (uint8_t n = 5; n < 100; n++) t.Put(host(n), valid(n, t0 + 300s));
    EXPECT_EQ(t.Size(), 3u);
    for (uint8_t n = 97; n < 100; n++) EXPECT_NE(t.Peek(host(n)), nullptr) << int(n);
}

TEST(ARPTableTest, StaleEntriesGoWhenMet) {
    ARPTable t(8);
    t.Put(host(1), valid(1, t0 + 300s));
    t.Put(host(2), ARPEntry{{}, t0 + 3s, nullptr, true, {}});                          // failed
    // `Expires` keeps its default, earlier than t0, so the signal alone keeps this entry from
    // being stale.
    t.Put(host(3), ARPEntry{{}, {}, std::make_shared<platform::Signal>(), false, {}});  // resolving
    EXPECT_NE(t.Find(host(1), t0 + 299s), nullptr);
    EXPECT_NE(t.Find(host(2), t0 + 2s), nullptr);
    // An entry is stale from the exact moment of `Expires`: found at 2 s, gone at 3 s.
    EXPECT_EQ(t.Find(host(2), t0 + 3s), nullptr) << "a failure remembered past its time";
    EXPECT_EQ(t.Find(host(1), t0 + 300s), nullptr) << "an address used past its lifetime";
    EXPECT_NE(t.Find(host(3), t0 + 3600s), nullptr) << "a running resolution has no time of its own";
    // Each stale lookup erased its entry, leaving the resolving one.
    EXPECT_EQ(t.Size(), 1u);
}

}  // namespace
}  // namespace inet
