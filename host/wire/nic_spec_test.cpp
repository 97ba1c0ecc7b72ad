/*
 * Checks ParseNicSpec from text to filled fields for both device kinds, then a list of texts it
 * must refuse.
 */
#include "host/wire/nic_spec.h"

#include <gtest/gtest.h>

namespace host::wire {
namespace {

TEST(NicSpec, ParsesDevicesAndOptions) {
    auto slirp = ParseNicSpec("slirp,fwd=tcp:8080:80,fwd=udp:5353:53,loss=2%").value();
    EXPECT_EQ(slirp.Kind, NicSpec::Kind::Slirp);
    ASSERT_EQ(slirp.Forwards.size(), 2u);
    EXPECT_EQ(slirp.Forwards[0].HostPort, 8080);
    EXPECT_EQ(slirp.Forwards[0].GuestPort, 80);
    EXPECT_TRUE(slirp.Forwards[1].UDP);
    // Percentages are stored as fractions: 2% becomes 0.02.
    EXPECT_DOUBLE_EQ(slirp.How.Loss, 0.02);

    auto tap = ParseNicSpec("tap:zt0,loss=2%,dup=1%,reorder=5%,delay=5ms").value();
    EXPECT_EQ(tap.Kind, NicSpec::Kind::Tap);
    EXPECT_EQ(tap.TapName, "zt0");
    EXPECT_DOUBLE_EQ(tap.How.Reorder, 0.05);
    EXPECT_EQ(tap.How.Delay, std::chrono::milliseconds(5));
}

TEST(NicSpec, RefusesWhatItCannotUse) {
    // Among these are a tap without a name, an option without '=', port 0, an unknown protocol and
    // a forward on a tap.
    for (const char* text : {"", "tap:", "ethernet", "slirp,loss", "slirp,fwd=tcp:0:80", "slirp,fwd=sctp:1:2",
                             "tap:zt0,fwd=tcp:1:2", "slirp,speed=fast"}) {
        EXPECT_FALSE(ParseNicSpec(text)) << text;
    }
}

}  // namespace
}  // namespace host::wire
