// Applying settings to the interfaces: turning them off and on, the
// current settings as stored, and resolving blocked sites after every change
// and periodically.
#include <gtest/gtest.h>

#include <chrono>

#include "cmd/network/configure.h"
#include "cmd/network/settings.h"
#include "inet/testing/dns_frames.h"
#include "inet/testing/stack_fixture.h"
#include "inet/testing/test_device.h"
#include "platform/task.h"

namespace network::service {
namespace {

using namespace std::chrono_literals;
using namespace inet::testing;

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        for (const char* name : {"eth0", "wlan0"}) {
            auto i = std::make_unique<NetworkInterface>();
            i->St.Name = name;
            i->St.Kind = "wired";
            i->St.State = "up";
            i->St.Addr = "10.0.0.2/24";
            auto device = std::make_shared<TestDevice>(ourMAC);
            devices_.push_back(device);
            i->Stack = inet::Stack::New(device);
            i->Stack->SetConfig(inet::Config{inet::Prefix{ourIP, 24}, gatewayIP, {}});
            s_.Ifs.push_back(std::move(i));
        }
    }
    // Applies the settings and returns what was logged.
    std::string applyLogged(Settings st) {
        ::testing::internal::CaptureStdout();
        apply(s_, std::move(st));
        return ::testing::internal::GetCapturedStdout();
    }
    std::string state(size_t i) {
        std::lock_guard lock(s_.Ifs[i]->Mu);
        return s_.Ifs[i]->St.State;
    }
    std::string addr(size_t i) {
        std::lock_guard lock(s_.Ifs[i]->Mu);
        return s_.Ifs[i]->St.Addr;
    }

    Service s_;
    std::vector<std::shared_ptr<TestDevice>> devices_;
};

TEST_F(SettingsTest, OffListTurnsInterfacesOffAndOn) {
    EXPECT_EQ(applyLogged(Settings{.Off = {"eth0"}}), "network: eth0 turned off\n");
    EXPECT_EQ(state(0), "off");
    EXPECT_EQ(addr(0), "");
    EXPECT_TRUE(s_.Ifs[0]->Stack->Policy().Off);
    EXPECT_EQ(s_.Ifs[0]->Stack->Config(), inet::Config{}) << "the address goes with the interface";
    EXPECT_EQ(state(1), "up") << "wlan0 is not in the list";
    EXPECT_FALSE(s_.Ifs[1]->Stack->Policy().Off);

    EXPECT_EQ(applyLogged(Settings{.Off = {"eth0"}}), "") << "nothing changes, nothing is logged";
    EXPECT_EQ(state(0), "off");

    EXPECT_EQ(applyLogged(Settings{}), "network: eth0 turned on\n");
    EXPECT_EQ(state(0), "configuring");
    EXPECT_FALSE(s_.Ifs[0]->Stack->Policy().Off);
}

// The policy's own "off" is kept but turns nothing off.
TEST_F(SettingsTest, PolicyOffAloneTurnsNothingOff) {
    EXPECT_EQ(applyLogged(Settings{.Policy = {.Off = true}}), "");
    for (size_t i = 0; i < s_.Ifs.size(); i++) {
        EXPECT_EQ(state(i), "up");
        EXPECT_FALSE(s_.Ifs[i]->Stack->Policy().Off);
    }
    std::lock_guard lock(s_.Mu);
    EXPECT_TRUE(s_.Settings.Policy.Off);
}

TEST_F(SettingsTest, CurrentSettingsKeepSitesAsTheFilterDoes) {
    const Settings sent{.Policy = {.DefaultIn = "deny", .Sites = {"Example.COM.", "b.org"}},
                        .Apps = {{"org.example.reader", true}}};
    applyLogged(sent);
    Settings want = sent;
    want.Policy.Sites = {"example.com", "b.org"};
    {
        std::lock_guard lock(s_.Mu);
        EXPECT_EQ(s_.Settings, want);
    }
    for (const auto& i : s_.Ifs) EXPECT_EQ(i->Stack->Policy(), want.Policy);
}

// Without the file service nothing can be kept, and nothing is written to
// the machine's own folders.
TEST_F(SettingsTest, SavingNeedsTheFileService) {
    auto kept = save(s_);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), "network: no file service");
}

// The DNS query a stack sends to resolve a blocked site, if any within
// `limit`.
std::optional<std::string> siteQuery(TestDevice& device, platform::Duration limit) {
    for (;;) {
        auto f = device.Next(limit);
        if (!f) return std::nullopt;
        if (auto u = ReadUDP(*f); u && u->DstPort == 53 && u->Payload.size() > 12) {
            std::string name;
            for (size_t at = 12; at < u->Payload.size() && u->Payload[at] != 0; at += u->Payload[at] + 1) {
                if (!name.empty()) name += '.';
                name.append(u->Payload.begin() + at + 1, u->Payload.begin() + at + 1 + u->Payload[at]);
            }
            return name;
        }
    }
}

TEST_F(SettingsTest, SitesAreLearnedAfterEveryApply) {
    for (const auto& i : s_.Ifs) {
        i->Stack->SetConfig(inet::Config{inet::Prefix{ourIP, 24}, gatewayIP, {peerIP}});
        i->Stack->SetDNSWait(50ms);  // nobody answers: the pass ends soon after its queries
    }
    // The name server's address must be resolved first: the peer asks for
    // ours, so the stack knows it.
    for (size_t i = 0; i < s_.Ifs.size(); i++) {
        s_.Ifs[i]->Stack->Input(inet::SharedBytes::Own(
            Ethernet(inet::Broadcast, peerMAC, 0x0806, ARPPacket(1, peerMAC, peerIP, inet::HardwareAddr{}, ourIP))));
        devices_[i]->Next();
    }
    applyLogged(Settings{.Policy = {.Sites = {"Blocked.example"}}});
    for (auto& d : devices_) EXPECT_EQ(siteQuery(*d, 10s), "blocked.example");
}

// Settings loaded at start meet an interface without a name server: its
// blocked sites are resolved once a lease brings one.
TEST_F(SettingsTest, SitesAreLearnedOnceALeaseBringsANameServer) {
    auto& i = *s_.Ifs[0];
    i.Stack->SetPolicy(inet::Policy{.Sites = {"blocked.example"}});  // as applied, before any pass was asked for
    i.Stack->SetConfig(inet::Config{inet::Prefix{ourIP, 24}, gatewayIP, {peerIP}});
    i.Stack->SetDNSWait(50ms);
    i.Stack->Input(inet::SharedBytes::Own(
        Ethernet(inet::Broadcast, peerMAC, 0x0806, ARPPacket(1, peerMAC, peerIP, inet::HardwareAddr{}, ourIP))));
    devices_[0]->Next();
    platform::Signal running;
    ::testing::internal::CaptureStdout();
    LeaseChanged(s_, i, running, inet::Lease{.Config = i.Stack->Config()});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(siteQuery(*devices_[0], 10s), "blocked.example");
}

// The periodic pass: first one period after the start, then every period
// until stopped.
TEST_F(SettingsTest, SitesAreLearnedEveryPeriod) {
    auto& stack = *s_.Ifs[0]->Stack;
    stack.SetConfig(inet::Config{inet::Prefix{ourIP, 24}, gatewayIP, {peerIP}});
    stack.SetDNSWait(50ms);
    stack.Input(inet::SharedBytes::Own(
        Ethernet(inet::Broadcast, peerMAC, 0x0806, ARPPacket(1, peerMAC, peerIP, inet::HardwareAddr{}, ourIP))));
    devices_[0]->Next();
    stack.SetPolicy(inet::Policy{.Sites = {"blocked.example"}});

    const platform::Duration period = 300ms;
    platform::Signal stop;
    const auto started = std::chrono::steady_clock::now();
    platform::Task task([&] { LearnSitesEvery(s_, period, stop); });
    ASSERT_EQ(siteQuery(*devices_[0], 10s), "blocked.example");
    EXPECT_GE(std::chrono::steady_clock::now() - started, period) << "the first pass came before one period";
    ASSERT_EQ(siteQuery(*devices_[0], 10s), "blocked.example") << "no second pass";
    stop.Fire();
    task.Join();
}

}  // namespace
}  // namespace network::service
