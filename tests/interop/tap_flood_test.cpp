// A hostile host on the link floods the stack from Linux over TAP: echo
// requests from absent addresses, and ARP requests for the stack's address
// from ever new senders. At full speed the stack's threads and memory stay
// within bounds. Linux's own ping and connection get through while echo
// requests come at full speed; while ARP requests from ever new senders come
// at a rate the stack takes. A packet socket writes frames faster than the
// stack answers them here, so at full speed the TAP queue drops some of every
// sender's frames, Linux's among them; an ARP flood also pushes Linux out of
// the neighbour table again and again, so each of its pings waits for a
// resolution of its own. Echo requests from a few dozen absent hosts leave a
// new peer its answers, and datagrams to the DHCP client's port from forged
// sources get neither in nor answered under an inbound "deny". Each flood
// lasts a few seconds, 30 s with ZEM_SOAK=1 (the new peer's 14 s, a minute).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "inet/tcp_conn.h"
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
        auto made = TapStack::Make("10.82.0.1/16", "10.82.0.2/16");
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
    }
    static platform::Duration length() { return std::getenv("ZEM_SOAK") != nullptr ? 30s : 3s; }

    platform::Result<FloodFigures> flood(platform::Duration howLong, double rate) {
        const inet::HardwareAddr mac = tap_->Stack().MAC();
        MakeFrame make = std::string(GetParam()) == "echo"
                             ? MakeFrame([mac](uint64_t i) { return EchoFromAbsentHost(i, mac, stackAddr); })
                             : MakeFrame([](uint64_t i) { return ARPFromNewSender(i, stackAddr); });
        auto f = Flood(tap_->Linux().Name(), tap_->LinuxName(), make, howLong, rate);
        if (f)
            std::printf("%s flood: %.0f frames/s written, the stack took %.0f/s, the TAP dropped %.0f/s; "
                        "threads %d -> peak %d; RSS %ld -> peak %ld KiB\n",
                        GetParam(), double(f->Frames) / f->Seconds, double(f->Link.Taken) / f->Seconds,
                        double(f->Link.Dropped) / f->Seconds, f->Before.Threads, f->Peak.Threads,
                        f->Before.RssKiB, f->Peak.RssKiB);
        return f;
    }
    void expectBounded(const FloodFigures& f) {
        EXPECT_GT(f.Link.Taken, 1000u);
        EXPECT_LE(f.Peak.Threads, f.Before.Threads + spareThreads);
        EXPECT_LE(f.Peak.RssKiB, f.Before.RssKiB + spareKiB);
        EXPECT_LE(inet::StackInspector::ARPSize(tap_->Stack()), inet::arpTableSize);
    }

    std::unique_ptr<TapStack> tap_;
};

TEST_P(TapFlood, BoundedAndStillServing) {
    auto listener = tap_->Stack().ListenTCP(port).value();
    auto warm = tap_->Linux().Exec("ping -c 1 -W 2 10.82.0.2");
    ASSERT_EQ(warm.Status, 0) << warm.Output;

    // As fast as Linux writes: what the flood costs stays bounded.
    auto fullSpeed = flood(length(), 0);
    ASSERT_TRUE(fullSpeed) << fullSpeed.error().Message();
    expectBounded(*fullSpeed);

    // Linux's ping and a connection get through during the flood: echo
    // requests at full speed again, ARP requests at half the rate the stack
    // took, which leaves the queue room for Linux's frames.
    const bool echo = std::string(GetParam()) == "echo";
    const double rate = echo ? 0 : double(fullSpeed->Link.Taken) / fullSpeed->Seconds / 2;
    auto flooding = std::async(std::launch::async, [&] { return flood(length() + 2s, rate); });
    auto ping = tap_->Linux().Exec("ping -c 10 -i 0.2 -W 2 10.82.0.2");
    auto connecting = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto connect = tap_->Linux().Exec(
        "timeout 10 bash -c 'exec 3<>/dev/tcp/10.82.0.2/5003 && echo up >&3 && exec 3>&-'");
    auto paced = flooding.get();
    ASSERT_TRUE(paced) << paced.error().Message();
    expectBounded(*paced);

    EXPECT_EQ(ping.Status, 0) << ping.Output;
    EXPECT_EQ(connect.Status, 0) << connect.Output;
    if (connect.Status != 0) listener->Close();  // Accept gives up
    auto accepted = connecting.get();
    EXPECT_TRUE(accepted) << "the connection was not accepted";
    if (accepted) (void)(*accepted)->Close();
    listener->Close();
}

INSTANTIATE_TEST_SUITE_P(Floods, TapFlood, ::testing::Values("echo", "arp"));

// Echo requests at full speed from a few dozen absent hosts. Each host's
// resolution fails after a short while and is then refused to input for
// longer, so the places for input's resolutions come free again and a new
// peer, one that knows the stack's hardware address and never asks for it,
// is answered during the flood (before, every place was always held by a
// host that never answers, and such a peer got no reply at all).
TEST(TapEchoFlood, ANewPeerIsAnsweredWhileAbsentHostsFlood) {
    auto made = TapStack::Make("10.82.0.1/16", "10.82.0.2/16");
    if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
    TapStack& tap = **made;
    const inet::HardwareAddr mac = tap.Stack().MAC();
    for (const std::string& command :
         {"ip addr add 10.82.0.3/16 dev " + tap.LinuxName(),
          "ip neigh replace 10.82.0.2 lladdr " + mac.String() + " dev " + tap.LinuxName() + " nud permanent"}) {
        auto done = tap.Linux().Exec(command);
        ASSERT_EQ(done.Status, 0) << command << ": " << done.Output;
    }

    constexpr uint32_t absentHosts = 50;
    const platform::Duration howLong = std::getenv("ZEM_SOAK") != nullptr ? 60s : 14s;
    auto flooding = std::async(std::launch::async, [&] {
        return Flood(tap.Linux().Name(), tap.LinuxName(),
                     [mac](uint64_t i) { return EchoFromAbsentHost(i, mac, stackAddr, absentHosts); }, howLong, 0);
    });
    auto ping = tap.Linux().Exec("ping -c 24 -i 0.5 -W 1 -I 10.82.0.3 10.82.0.2");
    auto f = flooding.get();
    ASSERT_TRUE(f) << f.error().Message();
    std::printf("echo flood from %u hosts: %.0f frames/s written, the stack took %.0f/s; threads %d -> peak %d; "
                "RSS %ld -> peak %ld KiB; the new peer's ping: %s\n",
                absentHosts, double(f->Frames) / f->Seconds, double(f->Link.Taken) / f->Seconds, f->Before.Threads,
                f->Peak.Threads, f->Before.RssKiB, f->Peak.RssKiB, ping.Output.c_str());
    EXPECT_EQ(ping.Status, 0) << "the new peer got no reply\n" << ping.Output;
    EXPECT_LE(f->Peak.Threads, f->Before.Threads + spareThreads);
    EXPECT_LE(f->Peak.RssKiB, f->Before.RssKiB + spareKiB);
}

// Under an inbound "deny", datagrams to the DHCP client's port from ever new
// forged sources come at full speed. They no longer pass the filter (only a
// DHCP server's answers to the client's own question do), so they draw no
// port-unreachable messages and record no flows; the stack's own pings to
// Linux get their replies throughout.
TEST(TapUDPFlood, TheDHCPClientsPortLetsNoFloodIn) {
    auto made = TapStack::Make("10.82.0.1/16", "10.82.0.2/16");
    if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
    TapStack& tap = **made;
    inet::Stack& stack = tap.Stack();
    stack.SetPolicy(inet::Policy{.DefaultIn = "deny"});
    const inet::IPAddr linuxAddr{10, 82, 0, 1};
    ASSERT_TRUE(stack.Ping(linuxAddr, 7, 0, 56, 3s)) << "Linux does not answer before the flood";

    const inet::HardwareAddr mac = stack.MAC();
    const platform::Duration howLong = std::getenv("ZEM_SOAK") != nullptr ? 30s : 4s;
    auto flooding = std::async(std::launch::async, [&] {
        return Flood(tap.Linux().Name(), tap.LinuxName(),
                     [mac](uint64_t i) { return UDPToDHCPClientPort(i, mac, stackAddr); }, howLong, 0);
    });
    int answered = 0;
    constexpr int pings = 10;
    for (int seq = 1; seq <= pings; seq++) answered += stack.Ping(linuxAddr, 7, uint16_t(seq), 56, 300ms).has_value();
    auto f = flooding.get();
    ASSERT_TRUE(f) << f.error().Message();
    const size_t flows = inet::StackInspector::FlowCount(stack);
    std::printf("UDP flood to port 68: %.0f frames/s written, the stack took %.0f/s; threads %d -> peak %d; "
                "RSS %ld -> peak %ld KiB; flows %zu; the stack's pings answered %d of %d\n",
                double(f->Frames) / f->Seconds, double(f->Link.Taken) / f->Seconds, f->Before.Threads,
                f->Peak.Threads, f->Before.RssKiB, f->Peak.RssKiB, flows, answered, pings);
    EXPECT_GT(f->Link.Taken, 1000u);
    EXPECT_LE(flows, 4u) << "the flood recorded flows";
    EXPECT_GE(answered, pings - 1);
    EXPECT_LE(f->Peak.Threads, f->Before.Threads + spareThreads);
}

}  // namespace
}  // namespace interop
