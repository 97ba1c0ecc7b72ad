// The stack against the Linux kernel over TAP: ping both ways, UDP both ways,
// and Linux's neighbour table learning the stack's hardware address.
#include <gtest/gtest.h>

#include <future>

#include "host/testing/netns.h"
#include "inet/udp.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

// Each test gets a fixture of its own, and so its own namespace, TAP device and stack; nothing
// learnt in one test, such as a neighbour entry, carries over to the next.
class TapInterop : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = TapStack::Make("10.77.0.1/24", "10.77.0.2/24");
        // A skip in SetUp also keeps the test body from running, so the bodies use tap_ without
        // checking it.
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
    }
    std::unique_ptr<TapStack> tap_;
    const inet::IPAddr linuxAddr_ = inet::IPAddr::Parse("10.77.0.1").value();
};

TEST_F(TapInterop, LinuxPingIsAnsweredAndLearnsOurAddress) {
    auto ping = tap_->Linux().Exec("ping -c 3 -i 0.2 -W 2 10.77.0.2");
    EXPECT_EQ(ping.Status, 0) << ping.Output;
    EXPECT_NE(ping.Output.find("3 received"), std::string::npos) << ping.Output;
    auto neigh = tap_->Linux().Exec("ip neigh show 10.77.0.2");
    EXPECT_NE(neigh.Output.find(tap_->Stack().MAC().String()), std::string::npos) << neigh.Output;
}

TEST_F(TapInterop, StackPingsLinux) {
    auto rtt = tap_->Stack().Ping(linuxAddr_, 0x5a5a, 1, 56, 3s);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(rtt->count(), 0);
    EXPECT_LT(*rtt, 3s);
}

TEST_F(TapInterop, DatagramsGoBothWays) {
    // The port is bound before socat starts, so the single datagram finds a listener.
    auto conn = tap_->Stack().ListenUDP(7777).value();
    // Linux sends from port 7778 and prints what comes back.
    auto linuxSide = std::async(std::launch::async, [&] {
        // With -t 3 socat stays up to 3 s after echo's input ends, long enough for the reply; the
        // fixed source port is what the From.Port check relies on.
        return tap_->Linux().Exec("sh -c 'echo hello | socat -t 3 - UDP:10.77.0.2:7777,sourceport=7778'");
    });
    auto got = conn->ReadFrom(10s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::string(got->Payload.begin(), got->Payload.end()), "hello\n");
    EXPECT_EQ(got->From.Addr, linuxAddr_);
    EXPECT_EQ(got->From.Port, 7778);
    std::string reply = "pong\n";
    ASSERT_TRUE(conn->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), got->From));
    // Waits for socat to exit; its output is the reply alone.
    auto out = linuxSide.get();
    EXPECT_EQ(out.Output, "pong\n") << "status " << out.Status;
    conn->Close();
}

}  // namespace
}  // namespace interop
