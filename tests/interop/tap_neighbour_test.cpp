// The stack's input never waits for an address resolution, seen from Linux
// over TAP: a SYN from a host that never answers ARP leaves Linux's pings
// answered at once, and a stream each way keeps going while the stack's
// entry for Linux expires again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include "inet/tcp_conn.h"
#include "inet/testing/frames.h"
#include "inet/testing/stack_inspector.h"
#include "tests/interop/linux_tcp_peer.h"
#include "tests/interop/frame_flood.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

const inet::IPAddr stackAddr{10, 81, 0, 2};
const inet::IPAddr silentAddr{10, 81, 0, 50};
constexpr inet::HardwareAddr silentMAC{{0x02, 0, 0, 0, 0, 0x50}};

class TapNeighbour : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = TapStack::Make("10.81.0.1/24", "10.81.0.2/24");
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
        inet::StackInspector::SetTCPTimers(tap_->Stack(), 1, 200ms);
    }
    void TearDown() override {
        if (!tap_) return;
        for (auto& c : inet::StackInspector::TCPConns(tap_->Stack()))
            EXPECT_TRUE(inet::StackInspector::WaitFor(
                *c, [](const auto& v) { return v.state == inet::TCPState::Closed; }, 30s))
                << "a connection was left in " << inet::TCPStateName(inet::StackInspector::View(*c).state);
    }

    // Puts one frame on the wire from the Linux side, as a host that is not
    // Linux would.
    void inject(const inet::testing::Bytes& frame) {
        auto link = LinkWriter::Open(tap_->Linux().Name(), tap_->LinuxName());
        ASSERT_TRUE(link) << link.error().Message();
        auto sent = link->Write(frame);
        ASSERT_TRUE(sent) << sent.error().Message();
    }

    std::unique_ptr<TapStack> tap_;
};

// The longest round trip of Linux's pings, in milliseconds.
double longestPing(const std::string& output) {
    std::smatch m;
    static const std::regex rtt(R"(= [0-9.]+/[0-9.]+/([0-9.]+)/)");
    if (!std::regex_search(output, m, rtt)) return 1e9;
    return std::stod(m[1]);
}

TEST_F(TapNeighbour, SynFromASilentHostDoesNotHoldUpPings) {
    auto listener = tap_->Stack().ListenTCP(5002).value();
    // Linux knows the stack before the SYN comes, so every ping's time is
    // the stack's answer alone.
    auto warm = tap_->Linux().Exec("ping -c 1 -W 2 10.81.0.2");
    ASSERT_EQ(warm.Status, 0) << warm.Output;

    using namespace inet::testing;
    inject(Ethernet(tap_->Stack().MAC(), silentMAC, 0x0800,
                    IPv4({.Src = silentAddr, .Dst = stackAddr, .Proto = 6},
                         tcp(silentAddr, stackAddr, {.SrcPort = 40000, .DstPort = 5002, .seq = 7, .flags = inet::tcpSYN},
                             {}))));
    auto ping = tap_->Linux().Exec("ping -c 8 -i 0.2 -W 3 10.81.0.2");
    EXPECT_EQ(ping.Status, 0) << ping.Output;
    EXPECT_LT(longestPing(ping.Output), 500) << ping.Output;
    listener->Close();
}

TEST_F(TapNeighbour, StreamsKeepGoingAcrossTheNeighboursExpiry) {
    // The stack forgets Linux's address every 100 ms.
    inet::StackInspector::SetARPLifetime(tap_->Stack(), 100ms);
    constexpr uint64_t bytes = 96 << 20;
    auto listener = tap_->Stack().ListenTCP(5003).value();
    auto peer = LinuxTCPPeer::Start(tap_->Linux().Name(), LinuxTCPPeer::Role::Dial, "10.81.0.2", 5003, bytes, 3,
                                    LinuxTCPPeer::Digest::None)
                    .value();
    auto accepted = listener->Accept();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    auto c = *accepted;

    // Reads to the end, noting the longest wait between two reads.
    auto reading = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(1 << 16);
        uint64_t n = 0;
        platform::Duration longest{};
        auto last = platform::MonoNow();
        for (;;) {
            auto r = c->Read(buf);
            const auto now = platform::MonoNow();
            longest = std::max(longest, platform::Duration(now - last));
            last = now;
            if (!r) {
                EXPECT_TRUE(r.error().Is(platform::ErrEOF)) << r.error().Message();
                return std::pair{n, longest};
            }
            n += *r;
        }
    });
    std::vector<uint8_t> block(1 << 20, 0x5a);
    platform::Duration longestWrite{};
    for (uint64_t left = bytes; left > 0;) {
        auto piece = std::span(block).first(std::min<uint64_t>(left, block.size()));
        const auto start = platform::MonoNow();
        auto w = c->Write(piece);
        longestWrite = std::max(longestWrite, platform::Duration(platform::MonoNow() - start));
        ASSERT_TRUE(w.Err) << w.Err.error().Message();
        left -= piece.size();
    }
    c->CloseWrite();
    auto [received, longestRead] = reading.get();
    c->Close();
    listener->Close();
    auto report = peer->Finish();
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(report->Received, bytes);
    // A round trip and an ARP exchange take well under a millisecond here;
    // the bound leaves room for a busy machine, not for a 3 s resolution.
    EXPECT_LT(longestRead, 1500ms) << "Linux's stream stalled";
    EXPECT_LT(longestWrite, 1500ms) << "the stack's stream stalled";
}

}  // namespace
}  // namespace interop
