// zem-up boots the network service with its devices, logs them, and ends
// every process it started on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "host/testing/netns.h"
#include "tests/interop/dhcp_watcher.h"
#include "tests/interop/up_process.h"

namespace {

using interop::Up;

const char* mac = "[0-9a-f]{2}(:[0-9a-f]{2}){5}";

TEST(Up, BootsOnTheUserModeNetworkByDefaultAndStopsCleanly) {
    Up up({});
    ASSERT_TRUE(up.WaitFor(std::string("network: eth0, wired ") + mac + "\n")) << up.Output();
    ASSERT_TRUE(up.WaitFor("clients attach at ")) << up.Output();
    pid_t network = up.NetworkPid();
    ASSERT_GT(network, 0);
    EXPECT_EQ(up.Stop(), 0) << up.Output();
    EXPECT_NE(::kill(network, 0), 0) << "the network service outlived zem-up";
}

TEST(Up, TheUserModeNetworkLeasesAnAddressAtOnce) {
    Up up({});
    ASSERT_TRUE(up.WaitWithin(R"(network: eth0: 10\.0\.2\.15/24, gateway 10\.0\.2\.2, DNS \[10\.0\.2\.3\], until [0-2][0-9]:[0-5][0-9]( tomorrow)?\n)",
                              std::chrono::seconds(2)))
        << up.Output();
    EXPECT_EQ(up.Stop(), 0) << up.Output();
}

TEST(Up, NamesTapDevicesInOrder) {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "TAP needs root and /dev/net/tun";
    std::string a = "ztu" + std::to_string(::getpid() % 10000) + "a", b = "ztu" + std::to_string(::getpid() % 10000) + "b";
    Up up({"--nic", "tap:" + a, "--nic", "tap:" + b});
    ASSERT_TRUE(up.WaitFor(std::string("network: eth0, wired ") + mac + "\nnetwork: eth1, wired " + mac + "\n"))
        << up.Output();
    EXPECT_EQ(up.Stop(), 0);
}

TEST(Up, WithoutADHCPServerTheServiceKeepsAsking) {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "TAP needs root and /dev/net/tun";
    std::string name = "ztn" + std::to_string(::getpid() % 100000);
    Up up({"--nic", "tap:" + name});
    ASSERT_TRUE(up.WaitFor(std::string("network: eth0, wired ") + mac + "\n")) << up.Output();
    // Linux's side of the device goes into a namespace where nobody serves
    // DHCP, and a listener there sees what the service sends.
    auto ns = host::testing::Netns::Make("zemup");
    if (!ns) GTEST_SKIP() << "network namespaces unavailable: " << ns.error().Message();
    ASSERT_TRUE((*ns)->Adopt(name, "10.79.0.1/24"));
    auto watcher = interop::DHCPWatcher::Start((*ns)->Name());
    ASSERT_TRUE(watcher) << watcher.error().Message();

    // Three discovers of one transaction: the service keeps trying. Which
    // ones depends on when the device came up on Linux's side: while it was
    // down, sending failed and the service paused before trying again. The
    // back-off between them is the DHCP tests' business, on a clock they
    // move: here a loaded machine stretches or shrinks any gap the listener
    // measures.
    std::vector<interop::SeenDHCP> seen;
    for (int n = 0; n < 3; n++) {
        auto m = (*watcher)->Next(std::chrono::seconds(20));
        ASSERT_TRUE(m) << "only " << n << " discovers arrived\n" << up.Output();
        EXPECT_EQ(m->Type, 1);
        seen.push_back(*m);
    }
    EXPECT_EQ(seen[1].XID, seen[0].XID);
    EXPECT_EQ(seen[2].XID, seen[0].XID);

    pid_t network = up.NetworkPid();
    EXPECT_EQ(::kill(network, 0), 0) << "the network service ended";
    EXPECT_FALSE(std::regex_search(up.Output(), std::regex("network: eth0: "))) << up.Output();
    EXPECT_EQ(up.Stop(), 0) << up.Output();
}

}  // namespace
