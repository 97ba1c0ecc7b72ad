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

// That is 18250 days after 1970; the twelve leap days among those fifty years make it 2019-12-20,
// the day the expected log lines are counted from.
const platform::Time t0 = platform::Time(std::chrono::hours(24 * 365 * 50));  // midnight, UTC

// The prefix must be one that parses, since its value is taken unchecked. An expiry is always
// given, though only the log line uses it.
inet::Lease leaseOf(const char* prefix, std::optional<inet::IPAddr> gateway, std::vector<inet::IPAddr> dns,
                    platform::Time expires) {
    return inet::Lease{{inet::Prefix::Parse(prefix).value(), gateway, std::move(dns)}, std::nullopt, {}, expires};
}

class ConfigureTest : public ::testing::Test {
protected:
    // LeaseLine prints local time, so the expected lines hold only in a fixed zone. The tzset call
    // is needed because localtime_r need not read TZ again by itself.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Leaves the record as start would, but with no DHCP client running, so a test can hand leases
    // to LeaseChanged itself. Each interface gets its own device and stack.
    std::unique_ptr<NetworkInterface> makeIface(const char* name) {
        auto i = std::make_unique<NetworkInterface>();
        i->St.Name = name;
        i->St.Kind = "wired";
        i->St.State = "configuring";
        i->Stack = inet::Stack::New(std::make_shared<TestDevice>(inet::HardwareAddr{{2, 0, 0, 0, 0, 1}}));
        return i;
    }
    // Outlives the interfaces, which are locals of the test bodies: a DHCP task refers to the
    // service until the interface's destructor has stopped and joined it.
    Service s_;
};

TEST_F(ConfigureTest, LeaseLines) {
    struct Case {
        const char* Name;
        inet::Lease Lease;
        const char* Line;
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
    // Now is 18:19 on 2019-12-20. The first expiry, 14:05:59 that day, is already past but prints
    // as a bare 14:05, since only the dates are compared and seconds are cut; t0 + 72h falls on
    // the 23rd, beyond tomorrow, so it gets its full date.
    const platform::Time now = t0 + 18h + 19min;  // the last lease began now
    for (const auto& c : cases) EXPECT_EQ(LeaseLine("eth0", c.Lease, now), c.Line) << c.Name;
}

TEST_F(ConfigureTest, LeasesChangeTheStatusRecord) {
    auto eth0 = makeIface("eth0");
    auto eth1 = makeIface("eth1");
    platform::Signal stop;
    // Takes the interface lock itself, so it must be called without it.
    auto expect = [](NetworkInterface& i, const char* state, const char* addr, const char* gateway, const char* from) {
        std::lock_guard lock(i.Mu);
        EXPECT_EQ(i.St.State, state);
        EXPECT_EQ(i.St.Addr, addr);
        EXPECT_EQ(i.St.Gateway, gateway);
        EXPECT_EQ(i.From, from);
        EXPECT_EQ(i.St.Signal, -1);
    };

    // The leases here name no DNS server, so LeaseChanged stops at the record, the log and the
    // report and learns no sites.
    LeaseChanged(s_, *eth0, stop, leaseOf("10.0.2.15/24", inet::IPAddr{10, 0, 2, 2}, {}, t0));
    expect(*eth0, "up", "10.0.2.15/24", "10.0.2.2", "dhcp");
    expect(*eth1, "configuring", "", "", "");  // the other interface is its own

    // A renewal without a router clears the gateway.
    LeaseChanged(s_, *eth0, stop, leaseOf("10.0.2.15/24", std::nullopt, {}, t0));
    expect(*eth0, "up", "10.0.2.15/24", "", "dhcp");

    LeaseChanged(s_, *eth0, stop, inet::Lease{});
    expect(*eth0, "configuring", "", "", "");

    // After the interface was turned off, a late callback changes nothing.
    {
        // The lock is released before LeaseChanged, which takes it too. Address, gateway and
        // source are already empty from the lost lease, so a late lease that got through would
        // show in every field.
        std::lock_guard lock(eth0->Mu);
        eth0->St.State = "off";
    }
    stop.Fire();
    LeaseChanged(s_, *eth0, stop, leaseOf("10.0.2.15/24", inet::IPAddr{10, 0, 2, 2}, {}, t0));
    expect(*eth0, "off", "", "", "");
}

TEST_F(ConfigureTest, StartRunsTheClientAndARestartReplacesIt) {
    auto device = std::make_shared<TestDevice>(ourMAC);
    auto eth0 = makeIface("eth0");
    // Stack and clock are replaced before start, so the client runs on the device the test reads
    // and on the manual time from its first step.
    eth0->Stack = inet::Stack::New(device);
    auto clock = std::make_shared<ManualDHCPClock>(t0);
    eth0->Stack->SetDHCPClock(clock);
    // Skips other frames until a discover turns up; gives an empty message when the device has
    // nothing more.
    auto discover = [&] {
        for (;;) {
            auto f = device->Next();
            if (!f) return SentDHCP{};
            if (auto m = ReadSent(*f); m && m->Type() == inet::dhcpDiscover) return *m;
        }
    };
    // Sent from server port 67 to client port 68 and broadcast, as the client has no address yet.
    // The xid must be the one from its discover, or the client would not take the reply as its
    // own.
    auto reply = [&](uint8_t type, uint32_t xid) {
        Bytes message = DHCPReplyBytes({.Type = type, .xid = xid, .yiaddr = ourIP, .Chaddr = ourMAC,
                                        .Options = {{inet::optRouter, AddrBytes(gatewayIP)}}});
        eth0->Stack->Input(inet::SharedBytes::Own(
            Ethernet(inet::Broadcast, peerMAC, 0x0800,
                     IPv4({.Src = peerIP, .Dst = inet::broadcastIP, .Proto = 17},
                          udp(peerIP, inet::broadcastIP, 67, 68, message)))));
    };

    start(s_, *eth0);
    std::shared_ptr<platform::Signal> first;
    {
        std::lock_guard lock(eth0->Mu);
        EXPECT_EQ(eth0->St.State, "configuring");
        // Kept to compare after the restart; holding it also means the new signal cannot reuse its
        // address.
        first = eth0->Stop;
    }
    ASSERT_TRUE(first);
    uint32_t xid = discover().xid;
    reply(inet::dhcpOffer, xid);
    ASSERT_TRUE(device->Next());  // the request
    reply(inet::dhcpAck, xid);
    // The client waits for its renewal time once the lease is reported.
    std::optional<platform::Time> w;
    // Shorter waits, such as those for a reply, are passed over; one reaching t0 + 1800s or later
    // is taken as the wait for renewal, by which time the record is filled in.
    while ((w = clock->NextWait()) && *w < t0 + 1800s) {
    }
    ASSERT_TRUE(w);
    {
        std::lock_guard lock(eth0->Mu);
        EXPECT_EQ(eth0->St.State, "up");
        EXPECT_EQ(eth0->St.Addr, "10.0.0.2/24");
        EXPECT_EQ(eth0->St.Gateway, "10.0.0.1");
        EXPECT_EQ(eth0->From, "dhcp");
    }

    // Starting again stops the running client and starts a new one.
    start(s_, *eth0);
    // The restart fires the old signal and joins the old client before it returns, so no waiting
    // is needed here.
    EXPECT_TRUE(first->Fired());
    {
        std::lock_guard lock(eth0->Mu);
        EXPECT_EQ(eth0->St.State, "configuring");
        EXPECT_NE(eth0->Stop, first);
    }
    // A different transaction number shows that this discover comes from the new client and is no
    // repeat by the old one.
    EXPECT_NE(discover().xid, xid);
}

}  // namespace
}  // namespace network::service
