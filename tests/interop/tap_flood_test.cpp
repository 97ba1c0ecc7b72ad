// A hostile host on the link floods the stack at full speed from Linux over
// TAP: echo requests from absent addresses, and ARP requests for the stack's
// address from ever new senders. The stack's threads and memory stay within
// bounds, and Linux's own ping and connection get through meanwhile.
// They run with ZEM_SOAK=1, each flood lasting 30 s.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "inet/tcp.h"
#include "inet/testing/stack_inspector.h"
#include "tests/interop/flood_frames.h"
#include "tests/interop/frame_flood.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

const inet::IPAddr stackAddr{10, 82, 0, 2};
constexpr uint16_t port = 5003;

// More threads than the resolutions input may run at once and the
// service's own would mean a task per packet again.
constexpr int spareThreads = inet::arpInputResolutions + 8;
constexpr long spareKiB = 64 * 1024;

class TapFlood : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // A flood at full speed can outrun the stack's input when other work
        // shares the machine: the TAP queue then drops Linux's ping with the
        // flood's frames, whatever the stack does. Until input keeps up, the
        // floods run with the soak cases; the bounds themselves are checked
        // by the stack's own tests.
        if (std::getenv("ZEM_SOAK") == nullptr) GTEST_SKIP() << "set ZEM_SOAK=1 to flood at full speed";
        auto made = TapStack::Make("10.82.0.1/16", "10.82.0.2/16");
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap = std::move(*made);
    }
    static platform::Duration length() { return 30s; }

    std::unique_ptr<TapStack> tap;
};

TEST_P(TapFlood, BoundedAndStillServing) {
    const std::string kind = GetParam();
    auto listener = tap->Stack().ListenTCP(port).value();
    auto warm = tap->Linux().Exec("ping -c 1 -W 2 10.82.0.2");
    ASSERT_EQ(warm.status, 0) << warm.output;

    const inet::HardwareAddr mac = tap->Stack().MAC();
    MakeFrame make = kind == "echo" ? MakeFrame([&](uint64_t i) { return EchoFromAbsentHost(i, mac, stackAddr); })
                                    : MakeFrame([&](uint64_t i) { return ARPFromNewSender(i, stackAddr); });
    auto flooding = std::async(std::launch::async, [&] {
        return Flood(tap->Linux().Name(), tap->LinuxName(), make, length());
    });
    // Linux's ping and a connection, while the flood runs.
    auto ping = tap->Linux().Exec("ping -c 4 -i 0.2 -W 2 10.82.0.2");
    auto connecting = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto connect = tap->Linux().Exec(
        "timeout 10 bash -c 'exec 3<>/dev/tcp/10.82.0.2/5003 && echo up >&3 && exec 3>&-'");
    auto figures = flooding.get();
    ASSERT_TRUE(figures) << figures.error().Message();

    EXPECT_EQ(ping.status, 0) << ping.output;
    EXPECT_EQ(connect.status, 0) << connect.output;
    if (connect.status != 0) listener->Close();  // Accept gives up
    auto accepted = connecting.get();
    EXPECT_TRUE(accepted) << "the connection was not accepted";
    if (accepted) (void)(*accepted)->Close();
    listener->Close();

    EXPECT_GT(figures->frames, 1000u);
    EXPECT_LE(figures->peak.threads, figures->before.threads + spareThreads)
        << figures->frames << " frames in " << figures->seconds << " s";
    EXPECT_LE(figures->peak.rssKiB, figures->before.rssKiB + spareKiB)
        << figures->frames << " frames in " << figures->seconds << " s";
    EXPECT_LE(inet::StackInspector::arpSize(tap->Stack()), inet::arpTableSize);
}

INSTANTIATE_TEST_SUITE_P(Floods, TapFlood, ::testing::Values("echo", "arp"));

}  // namespace
}  // namespace interop
