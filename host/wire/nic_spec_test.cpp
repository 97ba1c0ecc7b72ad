#include "host/wire/nic_spec.h"

#include <gtest/gtest.h>

namespace host::wire {
namespace {

TEST(NicSpec, ParsesDevicesAndOptions) {
    auto slirp = ParseNicSpec("slirp,fwd=tcp:8080:80,fwd=udp:5353:53,loss=2%").value();
    EXPECT_EQ(slirp.kind, NicSpec::Kind::Slirp);
    ASSERT_EQ(slirp.forwards.size(), 2u);
    EXPECT_EQ(slirp.forwards[0].hostPort, 8080);
    EXPECT_EQ(slirp.forwards[0].guestPort, 80);
    EXPECT_TRUE(slirp.forwards[1].udp);
    EXPECT_DOUBLE_EQ(slirp.how.loss, 0.02);

    auto tap = ParseNicSpec("tap:zt0,loss=2%,dup=1%,reorder=5%,delay=5ms").value();
    EXPECT_EQ(tap.kind, NicSpec::Kind::Tap);
    EXPECT_EQ(tap.tapName, "zt0");
    EXPECT_DOUBLE_EQ(tap.how.reorder, 0.05);
    EXPECT_EQ(tap.how.delay, std::chrono::milliseconds(5));
}

TEST(NicSpec, RefusesWhatItCannotUse) {
    for (const char* text : {"", "tap:", "ethernet", "slirp,loss", "slirp,fwd=tcp:0:80", "slirp,fwd=sctp:1:2",
                             "tap:zt0,fwd=tcp:1:2", "slirp,speed=fast"}) {
        EXPECT_FALSE(ParseNicSpec(text)) << text;
    }
}

}  // namespace
}  // namespace host::wire
