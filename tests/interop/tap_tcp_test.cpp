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

constexpr uint64_t kBytes = 64 << 20;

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
    uint64_t sent = 0;
    std::string sentSHA256;
    uint64_t received = 0;
    std::string receivedSHA256;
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
    const char* name;
    friend void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }
    bool stackDials;
    host::wire::Impairment wire;
    uint64_t stackSends = kBytes;
    uint64_t linuxSends = kBytes;
};

class TapTCP : public ::testing::TestWithParam<Setting> {
protected:
    void SetUp() override {
        auto made = TapStack::Make("10.79.0.1/24", "10.79.0.2/24", GetParam().wire);
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap = std::move(*made);
        // Time-wait passes quickly, so that the test can see the tables empty.
        inet::StackInspector::setTCPTimers(tap->Stack(), 1, 200ms);
    }
    void TearDown() override {
        if (!tap) return;
        for (auto& c : inet::StackInspector::tcpConns(tap->Stack()))
            EXPECT_TRUE(inet::StackInspector::waitFor(
                *c, [](const auto& v) { return v.state == inet::TCPState::Closed; }, 60s))
                << "a connection was left in " << inet::tcpStateName(inet::StackInspector::view(*c).state);
        EXPECT_EQ(inet::StackInspector::tcpSize(tap->Stack()), 0u);
        EXPECT_EQ(inet::StackInspector::listenerSize(tap->Stack()), 0u);
    }
    std::unique_ptr<TapStack> tap;
};

TEST_P(TapTCP, StreamsEachWayArriveWhole) {
    const Setting& s = GetParam();
    const uint16_t port = 5001;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<LinuxTCPPeer> peer;
    std::shared_ptr<inet::TCPConn> conn;
    if (s.stackDials) {
        peer = LinuxTCPPeer::Start(tap->Linux().Name(), LinuxTCPPeer::Role::Listen, "10.79.0.1", port, s.linuxSends, 7)
                    .value();
        ASSERT_TRUE(peer->WaitListening());
        auto c = tap->Stack().DialTCP(inet::IPAddr(10, 79, 0, 1), port, 20s);
        ASSERT_TRUE(c) << c.error().Message();
        conn = *c;
    } else {
        auto listener = tap->Stack().ListenTCP(port).value();
        peer = LinuxTCPPeer::Start(tap->Linux().Name(), LinuxTCPPeer::Role::Dial, "10.79.0.2", port, s.linuxSends, 7)
                    .value();
        auto c = listener->Accept();
        listener->Close();
        ASSERT_TRUE(c) << c.error().Message();
        conn = *c;
    }
    Streams ours = exchange(*conn, s.stackSends, 3);
    auto theirs = peer->Finish();
    ASSERT_TRUE(theirs) << theirs.error().Message();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(ours.sent, s.stackSends);
    EXPECT_EQ(theirs->received, s.stackSends);
    EXPECT_EQ(theirs->receivedSHA256, ours.sentSHA256) << "stack to Linux";
    EXPECT_EQ(ours.received, s.linuxSends);
    EXPECT_EQ(ours.receivedSHA256, theirs->sentSHA256) << "Linux to stack";
    std::printf("%s: %.1f MiB from the stack, %.1f MiB from Linux in %.1f s\n", s.name, s.stackSends / 1048576.0,
                s.linuxSends / 1048576.0, seconds);
}

const host::wire::Impairment impaired{
    .loss = 0.02, .dup = 0.01, .reorder = 0.05, .delay = std::chrono::milliseconds(20), .seed = 11};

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
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
