// The filter's flows: each lets answers in for its lifetime after its last
// packet; the table is bounded, the flow refreshed least recently out first,
// and flows whose time is over go as new ones come.
#include "inet/flow_table.h"

#include <gtest/gtest.h>

namespace inet {
namespace {

using namespace std::chrono_literals;

const platform::Time t0 = platform::Time(std::chrono::hours(1000));

FlowKey udpTo(uint16_t port) { return FlowKey{17, 5353, IPAddr{10, 0, 0, 9}, port}; }

TEST(FlowTableTest, LivesForItsLifetimeAfterItsLastPacket) {
    FlowTable t;
    t.Start(udpTo(53), t0);
    EXPECT_TRUE(t.Live(udpTo(53), t0 + 119s));
    EXPECT_FALSE(t.Live(udpTo(53), t0 + 120s));
    EXPECT_FALSE(t.Live(udpTo(54), t0));
    EXPECT_FALSE(t.Live(FlowKey{6, 5353, IPAddr{10, 0, 0, 9}, 53}, t0)) << "another protocol";
    t.Start(udpTo(53), t0 + 100s);
    EXPECT_TRUE(t.Live(udpTo(53), t0 + 219s));
}

TEST(FlowTableTest, FullTableDropsTheLeastRecentlyRefreshed) {
    FlowTable t(3);
    for (uint16_t p = 1; p <= 3; p++) t.Start(udpTo(p), t0);
    t.Start(udpTo(1), t0 + 1s);  // refreshed: 2 is now the oldest
    t.Start(udpTo(4), t0 + 2s);
    EXPECT_EQ(t.Size(), 3u);
    EXPECT_FALSE(t.Live(udpTo(2), t0 + 2s));
    for (uint16_t p : {1, 3, 4}) EXPECT_TRUE(t.Live(udpTo(p), t0 + 2s)) << p;
    for (uint16_t p = 5; p < 1000; p++) t.Start(udpTo(p), t0 + 3s);
    EXPECT_EQ(t.Size(), 3u);
    for (uint16_t p = 997; p < 1000; p++) EXPECT_TRUE(t.Live(udpTo(p), t0 + 3s)) << p;
}

TEST(FlowTableTest, FlowsPastTheirTimeGoAsNewOnesCome) {
    FlowTable t;
    for (uint16_t p = 1; p <= 100; p++) t.Start(udpTo(p), t0 + std::chrono::seconds(p));
    t.Start(udpTo(500), t0 + 170s);  // flows 1 to 50 are over
    EXPECT_EQ(t.Size(), 51u);
    EXPECT_TRUE(t.Live(udpTo(51), t0 + 170s));
}

}  // namespace
}  // namespace inet
