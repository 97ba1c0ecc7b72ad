// TCP against the Linux kernel over TAP: the stack dials a Linux listener and
// Linux dials a stack listener; streams go each way at once (64 MiB over a
// clean wire) and arrive with the same SHA-256, also over a wire that loses,
// reorders, duplicates and delays frames in both directions. Afterwards no
// connection is left once time-wait has passed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "inet/tcp_conn.h"
#include "inet/testing/stack_inspector.h"
#include "tests/interop/linux_tcp_peer.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t payloadBytes = 64 << 20;

class SHA256 {
public:
    SHA256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~SHA256() { EVP_MD_CTX_free(ctx_); }
    void Update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
    std::string Hex() {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        std::string hex;
        for (unsigned i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
        return hex;
    }

private:
    EVP_MD_CTX* ctx_;
};

struct Streams {
    uint64_t Sent = 0;
    std::string SentSHA256;
    uint64_t Received = 0;
    std::string ReceivedSHA256;
};

// Sends `bytes` pseudo-random bytes while reading everything the peer sends,
// then closes; the lengths and digests of both streams.
Streams exchange(inet::TCPConn& c, uint64_t bytes, uint64_t seed) {
    auto reading = std::async(std::launch::async, [&] {
        SHA256 h;
        uint64_t n = 0;
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            auto r = c.Read(buf);
            if (!r) {
                EXPECT_TRUE(r.error().Is(platform::ErrEOF)) << r.error().Message();
                break;
            }
            h.Update(std::span(buf).first(*r));
            n += *r;
        }
        return std::pair{n, h.Hex()};
    });
    std::vector<uint8_t> block(1 << 20);
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& b : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = uint8_t(x);
    }
    SHA256 sent;
    uint64_t left = bytes;
    for (uint64_t i = 0; left > 0; i++) {
        std::memcpy(block.data(), &i, sizeof i);
        auto piece = std::span(block).first(std::min<uint64_t>(left, block.size()));
        auto w = c.Write(piece);
        if (!w.Err) {
            ADD_FAILURE() << "write: " << w.Err.error().Message();
            break;
        }
        sent.Update(piece);
        left -= piece.size();
    }
    c.CloseWrite();
    auto [n, h] = reading.get();
    c.Close();
    return Streams{bytes - left, sent.Hex(), n, h};
}

struct Setting {
    const char* Name;
    friend void PrintTo(const Setting& s, std::ostream* os) { *os << s.Name; }
    bool StackDials;
    host::wire::Impairment Wire;
    uint64_t StackSends = payloadBytes;
    uint64_t LinuxSends = payloadBytes;
};

class TapTCP : public ::testing::TestWithParam<Setting> {
protected:
    void SetUp() override {
        auto made = TapStack::Make("10.79.0.1/24", "10.79.0.2/24", GetParam().Wire);
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
        // Time-wait passes quickly, so that the test can see the tables empty.
        inet::StackInspector::SetTCPTimers(tap_->Stack(), 1, 200ms);
    }
    void TearDown() override {
        if (!tap_) return;
        for (auto& c : inet::StackInspector::TCPConns(tap_->Stack()))
            EXPECT_TRUE(inet::StackInspector::WaitFor(
                *c, [](const auto& v) { return v.state == inet::TCPState::Closed; }, 60s))
                << "a connection was left in " << inet::TCPStateName(inet::StackInspector::View(*c).state);
        EXPECT_EQ(inet::StackInspector::TCPSize(tap_->Stack()), 0u);
        EXPECT_EQ(inet::StackInspector::ListenerSize(tap_->Stack()), 0u);
    }
    std::unique_ptr<TapStack> tap_;
};

TEST_P(TapTCP, StreamsEachWayArriveWhole) {
    const Setting& s = GetParam();
    const uint16_t port = 5001;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<LinuxTCPPeer> peer;
    std::shared_ptr<inet::TCPConn> conn;
    if (s.StackDials) {
        peer = LinuxTCPPeer::Start(tap_->Linux().Name(), LinuxTCPPeer::Role::Listen, "10.79.0.1", port, s.LinuxSends, 7)
                    .value();
        ASSERT_TRUE(peer->WaitListening());
        auto c = tap_->Stack().DialTCP(inet::IPAddr(10, 79, 0, 1), port, 20s);
        ASSERT_TRUE(c) << c.error().Message();
        conn = *c;
    } else {
        auto listener = tap_->Stack().ListenTCP(port).value();
        peer = LinuxTCPPeer::Start(tap_->Linux().Name(), LinuxTCPPeer::Role::Dial, "10.79.0.2", port, s.LinuxSends, 7)
                    .value();
        auto c = listener->Accept();
        listener->Close();
        ASSERT_TRUE(c) << c.error().Message();
        conn = *c;
    }
    Streams ours = exchange(*conn, s.StackSends, 3);
    auto theirs = peer->Finish();
    ASSERT_TRUE(theirs) << theirs.error().Message();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(ours.Sent, s.StackSends);
    EXPECT_EQ(theirs->Received, s.StackSends);
    EXPECT_EQ(theirs->ReceivedSHA256, ours.SentSHA256) << "stack to Linux";
    EXPECT_EQ(ours.Received, s.LinuxSends);
    EXPECT_EQ(ours.ReceivedSHA256, theirs->SentSHA256) << "Linux to stack";
    std::printf("%s: %.1f MiB from the stack, %.1f MiB from Linux in %.1f s\n", s.Name, s.StackSends / 1048576.0,
                s.LinuxSends / 1048576.0, seconds);
}

const host::wire::Impairment impaired{
    .Loss = 0.02, .Dup = 0.01, .Reorder = 0.05, .Delay = std::chrono::milliseconds(20), .Seed = 11};

// Through the impaired wire each of the two senders manages about 135 KB/s
// while both send: an acknowledgement that carries data is no duplicate, so
// with data flowing both ways a lost segment waits for the retransmission
// timer (200 ms at least on a 40 ms round trip), after which the congestion
// window starts again from one segment. 64 MiB each way at once takes about
// 8.5 minutes. ZEM_TCP_IMPAIRED_MIB sets a smaller amount for runs by hand.
uint64_t impairedBytes(uint64_t mib) {
    const char* text = std::getenv("ZEM_TCP_IMPAIRED_MIB");
    return (text != nullptr ? std::strtoull(text, nullptr, 10) : mib) << 20;
}

INSTANTIATE_TEST_SUITE_P(
    Wires, TapTCP,
    ::testing::Values(Setting{"StackDials", true, {}}, Setting{"LinuxDials", false, {}},
                      Setting{"StackDialsImpaired", true, impaired, impairedBytes(64), impairedBytes(64)},
                      Setting{"LinuxDialsImpaired", false, impaired, impairedBytes(64), impairedBytes(64)}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace interop
