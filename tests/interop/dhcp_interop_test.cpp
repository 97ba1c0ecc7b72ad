// The DHCP client against dnsmasq over TAP, in a network namespace the test
// makes: a lease with prefix, router and name server, its renewal, and a move
// to a new range after the server restarts; and, with no server at all, the
// client's retries on the wire. The client's clock runs faster than real time
// so two-minute leases pass in seconds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "inet/dhcp.h"
#include "inet/testing/manual_dhcp_clock.h"
#include "tests/interop/dhcp_client_loop.h"
#include "tests/interop/dhcp_watcher.h"
#include "tests/interop/dnsmasq.h"
#include "tests/interop/fast_dhcp_clock.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

const inet::Prefix firstNet = inet::Prefix::Parse("10.77.0.0/24").value();
const inet::Prefix secondNet = inet::Prefix::Parse("10.78.0.0/24").value();
const inet::IPAddr firstServer{10, 77, 0, 1};
const inet::IPAddr secondServer{10, 78, 0, 1};

std::string describe(const inet::Lease& l) {
    if (!l.Config.Addr) return "lease lost";
    return fmt::format("{} gateway {} server {}", l.Config.Addr->String(),
                       l.Config.Gateway ? l.Config.Gateway->String() : "none",
                       l.Server ? l.Server->String() : "none");
}

class DHCPInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(dnsmasqProgram, X_OK) != 0) GTEST_SKIP() << dnsmasqProgram << " is not installed";
        auto made = TapStack::Make("10.77.0.1/24", "");
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
        tap_->Stack().SetDHCPClock(clock_);
    }

    std::unique_ptr<Dnsmasq> serve(const std::string& range) {
        auto d = Dnsmasq::Start(tap_->Linux(), tap_->LinuxName(), range);
        EXPECT_TRUE(d) << d.error().Message();
        return d ? std::move(*d) : nullptr;
    }

    // dnsmasq probes an address for up to 3 seconds of real time before it
    // offers it: the client's 30 seconds for an acquisition must stay well
    // above that.
    static constexpr int speed = 4;
    std::shared_ptr<FastDHCPClock> clock_ = std::make_shared<FastDHCPClock>(speed);
    std::unique_ptr<TapStack> tap_;
};

TEST_F(DHCPInterop, LeaseFromDnsmasqRenewsAndFollowsARestartedServer) {
    auto server = serve("10.77.0.50,10.77.0.99,255.255.255.0,2m");
    ASSERT_TRUE(server);
    DHCPClientLoop client(tap_->Stack());

    auto first = client.Next(20s);
    ASSERT_TRUE(first) << "no lease from dnsmasq\n" << server->Log();
    ASSERT_TRUE(first->Config.Addr) << server->Log();
    const inet::Prefix addr = *first->Config.Addr;
    EXPECT_EQ(addr.Bits, 24);
    EXPECT_TRUE(firstNet.Contains(addr.Addr)) << addr.String();
    EXPECT_GE(addr.Addr, (inet::IPAddr{10, 77, 0, 50}));
    EXPECT_LE(addr.Addr, (inet::IPAddr{10, 77, 0, 99}));
    EXPECT_EQ(first->Config.Gateway, firstServer);
    EXPECT_EQ(first->Config.DNS, std::vector<inet::IPAddr>{firstServer});
    EXPECT_EQ(first->Server, firstServer);
    EXPECT_EQ(tap_->Stack().Config(), first->Config);
    // Two minutes, renewed after one (on the client's clock, within its
    // scheduling slack).
    EXPECT_NEAR(std::chrono::duration<double>(first->Expires - first->Renew).count(), 60, 2);
    // dnsmasq probes an address before it offers it; Linux may still hold
    // that probe's failed resolution, which says nothing about us.
    tap_->Linux().Exec(fmt::format("ip neigh flush dev {}", tap_->LinuxName()));
    auto ping = tap_->Linux().Exec(fmt::format("ping -c 1 -W 2 {}", addr.Addr.String()));
    EXPECT_EQ(ping.Status, 0) << "Linux cannot reach the leased address\n" << ping.Output;

    // The renewal keeps the address and moves the end of the lease.
    auto renewed = client.Next(clock_->Real(first->Renew - clock_->Now()) + 10s);
    ASSERT_TRUE(renewed) << "no renewal\n" << server->Log();
    EXPECT_EQ(renewed->Config, first->Config) << describe(*renewed);
    EXPECT_GT(renewed->Expires, first->Expires);
    EXPECT_NE(server->Log().find("DHCPACK(" + tap_->LinuxName() + ") " + addr.Addr.String()), std::string::npos);

    // dnsmasq comes back serving another network: the old lease is refused
    // or runs out, and the client ends up in the new range.
    ASSERT_TRUE(tap_->Linux().Exec(fmt::format("ip addr add 10.78.0.1/24 dev {}", tap_->LinuxName())).Status == 0);
    server.reset();
    server = serve("10.78.0.50,10.78.0.99,255.255.255.0,2m");
    ASSERT_TRUE(server);
    std::vector<std::string> seen;
    std::optional<inet::Lease> moved;
    const platform::MonoTime deadline = platform::After(clock_->Real(renewed->Expires - clock_->Now()) + 20s);
    while (platform::MonoNow() < deadline) {
        auto l = client.Next(deadline - platform::MonoNow());
        if (!l) break;
        seen.push_back(describe(*l));
        if (l->Config.Addr && secondNet.Contains(l->Config.Addr->Addr)) {
            moved = l;
            break;
        }
    }
    ASSERT_TRUE(moved) << "leases after the restart: " << testing::PrintToString(seen) << "\n" << server->Log();
    EXPECT_EQ(moved->Config.Addr->Bits, 24);
    EXPECT_EQ(moved->Config.Gateway, secondServer);
    EXPECT_EQ(moved->Config.DNS, std::vector<inet::IPAddr>{secondServer});
    EXPECT_EQ(tap_->Stack().Config(), moved->Config);
    RecordProperty("after_restart", testing::PrintToString(seen));
    fmt::print("first lease {}, renewed, after the restart: {}\n", describe(*first), fmt::join(seen, "; "));
}

TEST_F(DHCPInterop, WithoutAServerTheClientBacksOffAndStartsOver) {
    auto watcher = DHCPWatcher::Start(tap_->Linux().Name());
    ASSERT_TRUE(watcher) << watcher.error().Message();
    // The client's clock moves only when the test moves it, from one of its
    // waits to the next: each discover on the wire is checked at the exact
    // time the client sent it, however slow the machine.
    const platform::Time t0 = platform::Time(std::chrono::hours(24 * 365 * 50));
    auto manual = std::make_shared<inet::testing::ManualDHCPClock>(t0);
    tap_->Stack().SetDHCPClock(manual);
    DHCPClientLoop client(tap_->Stack());

    // Discovers at 0, 1, 3, 7, 15 and 23 seconds, then a pause until 40 and
    // a new transaction.
    const std::vector<double> want = {0, 1, 3, 7, 15, 23, 40, 41, 43};
    std::vector<SeenDHCP> seen;
    std::vector<double> sentAt;
    auto take = [&] {
        auto m = (*watcher)->Next(20s);
        ASSERT_TRUE(m) << "no discover at " << std::chrono::duration<double>(manual->Now() - t0).count() << " s";
        seen.push_back(*m);
        sentAt.push_back(std::chrono::duration<double>(manual->Now() - t0).count());
    };
    take();
    while (seen.size() < want.size()) {
        // The client sent what was due and waits: move its clock to the end
        // of that wait; a discover is due there when the schedule says so.
        auto until = manual->NextWait();
        ASSERT_TRUE(until) << "the client stopped waiting after " << seen.size() << " discovers";
        manual->Set(*until);
        const double at = std::chrono::duration<double>(*until - t0).count();
        if (std::find(want.begin(), want.end(), at) != want.end()) take();
        if (HasFatalFailure() || at > want.back()) break;
    }
    EXPECT_EQ(sentAt, want);
    for (size_t n = 0; n < seen.size(); n++) {
        EXPECT_EQ(seen[n].Type, inet::dhcpDiscover) << "message " << n;
        if (n > 0 && n != 6) {
            EXPECT_EQ(seen[n].XID, seen[n - 1].XID) << "message " << n;
        }
    }
    ASSERT_EQ(seen.size(), want.size());
    EXPECT_NE(seen[6].XID, seen[5].XID) << "a new acquisition is a new transaction";
    // Nothing more went out than the schedule's discovers.
    EXPECT_FALSE((*watcher)->Next(0s));
    EXPECT_FALSE(client.Next(0s)) << "a lease without a server";
    EXPECT_EQ(tap_->Stack().Config(), inet::Config{});
}

}  // namespace
}  // namespace interop
