// Interface configuration: the status record and log line each lease gives,
// and starting (and restarting) the DHCP client of an interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cmd/network/configure.h"
#include "inet/testing/dhcp_frames.h"
#include "inet/testing/frames.h"
#include "inet/testing/manual_dhcp_clock.h"
#include "inet/testing/stack_fixture.h"
#include "inet/testing/test_device.h"

namespace network::service {
namespace {

using namespace std::chrono_literals;
using namespace inet::testing;

const platform::Time t0 = platform::Time(std::chrono::hours(24 * 365 * 50));  // midnight, UTC

inet::Lease leaseOf(const char* prefix, std::optional<inet::IPAddr> gateway, std::vector<inet::IPAddr> dns,
                    platform::Time expires) {
    return inet::Lease{{inet::Prefix::Parse(prefix).value(), gateway, std::move(dns)}, std::nullopt, {}, expires};
}

class ConfigureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    std::unique_ptr<NetworkInterface> makeIface(const char* name) {
        auto i = std::make_unique<NetworkInterface>();
        i->st.Name = name;
        i->st.Kind = "wired";
        i->st.State = "configuring";
        i->stack = inet::Stack::New(std::make_shared<TestDevice>(inet::HardwareAddr{{2, 0, 0, 0, 0, 1}}));
        return i;
    }
    Service s;
};

TEST_F(ConfigureTest, LeaseLines) {
    struct Case {
        const char* name;
        inet::Lease lease;
        const char* line;
    } cases[] = {
        {"everything", leaseOf("10.0.2.15/24", inet::IPAddr{10, 0, 2, 2}, {{10, 0, 2, 3}, {1, 1, 1, 1}}, t0 + 14h + 5min + 59s),
         "network: eth0: 10.0.2.15/24, gateway 10.0.2.2, DNS [10.0.2.3 1.1.1.1], until 14:05\n"},
        {"no gateway, no name server", leaseOf("192.168.1.7/16", std::nullopt, {}, t0 + 7min),
         "network: eth0: 192.168.1.7/16, gateway none, DNS [], until 00:07\n"},
        // A lease of a day that began at 18:19 ends at 18:19 the next day.
        {"a day from now", leaseOf("10.0.2.15/24", std::nullopt, {}, t0 + 24h + 18h + 19min),
         "network: eth0: 10.0.2.15/24, gateway none, DNS [], until 18:19 tomorrow\n"},
        {"later", leaseOf("10.0.2.15/24", std::nullopt, {}, t0 + 72h + 5min),
         "network: eth0: 10.0.2.15/24, gateway none, DNS [], until 2019-12-23 00:05\n"},
        {"lost", inet::Lease{}, "network: eth0: lease lost\n"},
    };
    const platform::Time now = t0 + 18h + 19min;  // the last lease began now
    for (const auto& c : cases) EXPECT_EQ(leaseLine("eth0", c.lease, now), c.line) << c.name;
}

TEST_F(ConfigureTest, LeasesChangeTheStatusRecord) {
    auto eth0 = makeIface("eth0");
    auto eth1 = makeIface("eth1");
    platform::Signal stop;
    auto expect = [](NetworkInterface& i, const char* state, const char* addr, const char* gateway, const char* from) {
        std::lock_guard lock(i.mu);
        EXPECT_EQ(i.st.State, state);
        EXPECT_EQ(i.st.Addr, addr);
        EXPECT_EQ(i.st.Gateway, gateway);
        EXPECT_EQ(i.from, from);
        EXPECT_EQ(i.st.Signal, -1);
    };

    leaseChanged(s, *eth0, stop, leaseOf("10.0.2.15/24", inet::IPAddr{10, 0, 2, 2}, {}, t0));
    expect(*eth0, "up", "10.0.2.15/24", "10.0.2.2", "dhcp");
    expect(*eth1, "configuring", "", "", "");  // the other interface is its own

    // A renewal without a router clears the gateway.
    leaseChanged(s, *eth0, stop, leaseOf("10.0.2.15/24", std::nullopt, {}, t0));
    expect(*eth0, "up", "10.0.2.15/24", "", "dhcp");

    leaseChanged(s, *eth0, stop, inet::Lease{});
    expect(*eth0, "configuring", "", "", "");

    // After the interface was turned off, a late callback changes nothing.
    {
        std::lock_guard lock(eth0->mu);
        eth0->st.State = "off";
    }
    stop.Fire();
    leaseChanged(s, *eth0, stop, leaseOf("10.0.2.15/24", inet::IPAddr{10, 0, 2, 2}, {}, t0));
    expect(*eth0, "off", "", "", "");
}

TEST_F(ConfigureTest, StartRunsTheClientAndARestartReplacesIt) {
    auto device = std::make_shared<TestDevice>(ourMAC);
    auto eth0 = makeIface("eth0");
    eth0->stack = inet::Stack::New(device);
    auto clock = std::make_shared<ManualDHCPClock>(t0);
    eth0->stack->SetDHCPClock(clock);
    auto discover = [&] {
        for (;;) {
            auto f = device->Next();
            if (!f) return SentDHCP{};
            if (auto m = readSent(*f); m && m->type() == inet::dhcpDiscover) return *m;
        }
    };
    auto reply = [&](uint8_t type, uint32_t xid) {
        Bytes message = dhcpReplyBytes({.type = type, .xid = xid, .yiaddr = ourIP, .chaddr = ourMAC,
                                        .options = {{inet::optRouter, addrBytes(gatewayIP)}}});
        eth0->stack->Input(inet::SharedBytes::Own(
            ethernet(inet::Broadcast, peerMAC, 0x0800,
                     ipv4({.src = peerIP, .dst = inet::broadcastIP, .proto = 17},
                          udp(peerIP, inet::broadcastIP, 67, 68, message)))));
    };

    start(s, *eth0);
    std::shared_ptr<platform::Signal> first;
    {
        std::lock_guard lock(eth0->mu);
        EXPECT_EQ(eth0->st.State, "configuring");
        first = eth0->stop;
    }
    ASSERT_TRUE(first);
    uint32_t xid = discover().xid;
    reply(inet::dhcpOffer, xid);
    ASSERT_TRUE(device->Next());  // the request
    reply(inet::dhcpAck, xid);
    // The client waits for its renewal time once the lease is reported.
    std::optional<platform::Time> w;
    while ((w = clock->NextWait()) && *w < t0 + 1800s) {
    }
    ASSERT_TRUE(w);
    {
        std::lock_guard lock(eth0->mu);
        EXPECT_EQ(eth0->st.State, "up");
        EXPECT_EQ(eth0->st.Addr, "10.0.0.2/24");
        EXPECT_EQ(eth0->st.Gateway, "10.0.0.1");
        EXPECT_EQ(eth0->from, "dhcp");
    }

    // Starting again stops the running client and starts a new one.
    start(s, *eth0);
    EXPECT_TRUE(first->Fired());
    {
        std::lock_guard lock(eth0->mu);
        EXPECT_EQ(eth0->st.State, "configuring");
        EXPECT_NE(eth0->stop, first);
    }
    EXPECT_NE(discover().xid, xid);
}

}  // namespace
}  // namespace network::service
