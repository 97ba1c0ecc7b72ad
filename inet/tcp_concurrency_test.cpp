// Two stacks joined by an in-process link, each with its own receive task:
// TCP with applications, input and timers all at work at once. Meant for
// the sanitizer builds as much as for the checks it makes.
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "inet/tcp_conn.h"
#include "inet/testing/frames.h"
#include "inet/testing/stack_inspector.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

constexpr HardwareAddr macA{{0x02, 0, 0, 0, 0, 0xa}};
constexpr HardwareAddr macB{{0x02, 0, 0, 0, 0, 0xb}};
constexpr IPAddr ipA{10, 1, 0, 1};
constexpr IPAddr ipB{10, 1, 0, 2};

// One end of the link: frames sent here are queued for the other end's
// receive task. Every `dropEvery`-th frame is lost on the way (0: none).
class LinkEnd : public Device {
public:
    LinkEnd(HardwareAddr mac, int dropEvery) : mac_(mac), dropEvery_(dropEvery) {}
    HardwareAddr MAC() const override { return mac_; }
    int MTU() const override { return 1500; }
    platform::Status Send(std::vector<uint8_t> frame) override {
        if (dropEvery_ > 0 && ++count_ % dropEvery_ == 0) return platform::Ok();
        if (Peer) Peer->TryPush(std::move(frame));  // a full queue drops, as a busy card would
        return platform::Ok();
    }
    platform::Queue<std::vector<uint8_t>>* Peer = nullptr;

private:
    const HardwareAddr mac_;
    const int dropEvery_;
    std::atomic<uint64_t> count_{0};
};

struct Host {
    Host(HardwareAddr mac, IPAddr ip, int dropEvery) : dev(std::make_shared<LinkEnd>(mac, dropEvery)) {
        Stack = Stack::New(dev);
        Stack->SetConfig(Config{Prefix{ip, 24}, std::nullopt, {}});
        StackInspector::SetTCPTimers(*Stack, 1, 50ms);
    }
    ~Host() {
        in.Close();
        if (Rx.joinable()) Rx.join();
    }
    void start() {
        Rx = std::thread([this] {
            while (auto frame = in.Pop()) Stack->Input(SharedBytes::Own(std::move(*frame)));
        });
    }
    std::shared_ptr<LinkEnd> dev;
    std::shared_ptr<inet::Stack> Stack;
    platform::Queue<std::vector<uint8_t>> in{4096};
    std::thread Rx;
};

// Each stack knows the other's hardware address before any TCP starts, so
// that no resolution runs on a receive task.
void introduce(Host& a, Host& b) {
    a.dev->Peer = &b.in;
    b.dev->Peer = &a.in;
    a.Stack->Input(SharedBytes::Own(Ethernet(Broadcast, macB, 0x0806, ARPPacket(1, macB, ipB, {}, ipA))));
    b.Stack->Input(SharedBytes::Own(Ethernet(Broadcast, macA, 0x0806, ARPPacket(1, macA, ipA, {}, ipB))));
    a.in.TryPop();
    b.in.TryPop();
    a.start();
    b.start();
}

uint64_t digestOf(std::span<const uint8_t> data, uint64_t h = 1469598103934665603ull) {
    for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::vector<uint8_t> streamOf(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + seed + (i >> 12));
    return b;
}

// Writes `data` in uneven pieces, copied or given away by turns, then
// closes for writing.
void writeAll(TCPConn& c, const std::vector<uint8_t>& data) {
    size_t at = 0, piece = 1000;
    for (int turn = 0; at < data.size(); turn++) {
        size_t n = std::min(piece, data.size() - at);
        auto part = std::span(data).subspan(at, n);
        auto w = turn % 2 ? c.Write(std::vector<uint8_t>(part.begin(), part.end())) : c.Write(part);
        ASSERT_TRUE(w.Err) << w.Err.error().Message();
        at += n;
        piece = piece * 3 % 70000 + 1;
    }
    c.CloseWrite();
}

// Reads to the end of the stream: its length and digest.
std::pair<size_t, uint64_t> readAll(TCPConn& c) {
    size_t n = 0;
    uint64_t h = 1469598103934665603ull;
    std::vector<uint8_t> buf(32768);
    for (;;) {
        auto r = c.Read(buf);
        if (!r) {
            EXPECT_TRUE(r.error().Is(platform::ErrEOF)) << r.error().Message();
            return {n, h};
        }
        h = digestOf(std::span(buf).first(*r), h);
        n += *r;
    }
}

void expectEmptyEventually(Stack& s) {
    for (auto& c : StackInspector::TCPConns(s))
        EXPECT_TRUE(StackInspector::WaitFor(*c, [](const auto& v) { return v.state == TCPState::Closed; }, 30s))
            << TCPStateName(StackInspector::View(*c).state);
    EXPECT_EQ(StackInspector::TCPSize(s), 0u);
    EXPECT_EQ(StackInspector::ListenerSize(s), 0u);
}

class TCPConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(TCPConcurrency, StreamsBothWaysOnSeveralConnections) {
    Host a(macA, ipA, GetParam()), b(macB, ipB, GetParam());
    introduce(a, b);
    auto listener = b.Stack->ListenTCP(9).value();
    constexpr int conns = 4;
    constexpr size_t size = 1 << 20;

    std::vector<std::thread> tasks;
    std::atomic<int> good{0};
    for (int i = 0; i < conns; i++) {
        // The dialling side.
        tasks.emplace_back([&, i] {
            auto c = a.Stack->DialTCP(ipB, 9, 20s);
            ASSERT_TRUE(c) << c.error().Message();
            auto out = streamOf(size, uint8_t(i));
            auto reading = std::async(std::launch::async, [&] { return readAll(**c); });
            writeAll(**c, out);
            auto [n, h] = reading.get();
            EXPECT_EQ(n, size);
            EXPECT_EQ(h, digestOf(streamOf(size, uint8_t(100 + i))));
            (*c)->Close();
            good++;
        });
        // The accepting side answers each connection with its own stream.
        tasks.emplace_back([&] {
            auto c = listener->Accept();
            ASSERT_TRUE(c) << c.error().Message();
            auto reading = std::async(std::launch::async, [&] { return readAll(**c); });
            // Which dialler this is shows in the first byte it sends; answer
            // with the matching stream once it is known.
            uint8_t first = 0;
            auto [n, h] = reading.get();
            EXPECT_EQ(n, size);
            for (int k = 0; k < conns; k++)
                if (h == digestOf(streamOf(size, uint8_t(k)))) first = uint8_t(k), good++;
            writeAll(**c, streamOf(size, uint8_t(100 + first)));
            (*c)->Close();
        });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(good.load(), 2 * conns);
    listener->Close();
    expectEmptyEventually(*a.Stack);
    expectEmptyEventually(*b.Stack);
}

TEST_P(TCPConcurrency, AbortAndCloseRaceWithTraffic) {
    Host a(macA, ipA, GetParam()), b(macB, ipB, GetParam());
    introduce(a, b);
    auto listener = b.Stack->ListenTCP(9).value();
    // The accepting side reads and writes until its connection ends.
    std::thread server([&] {
        std::vector<std::thread> served;
        for (;;) {
            auto c = listener->Accept();
            if (!c) break;
            served.emplace_back([c = *c] {
                auto echo = std::async(std::launch::async, [&] {
                    std::vector<uint8_t> buf(8192);
                    while (c->Read(buf)) {
                    }
                });
                auto block = streamOf(4096, 7);
                while (c->Write(block).Err) {
                }
                echo.get();
                c->Close();
            });
        }
        for (auto& t : served) t.join();
    });
    for (int round = 0; round < 6; round++) {
        auto c = a.Stack->DialTCP(ipB, 9, 20s);
        ASSERT_TRUE(c) << c.error().Message();
        std::thread writer([&] {
            auto block = streamOf(3000, 1);
            while ((*c)->Write(block).Err) {
            }
        });
        std::thread reader([&] {
            std::vector<uint8_t> buf(4096);
            while ((*c)->Read(buf)) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));  // let traffic build up
        if (round % 2 == 0) {
            (*c)->Abort();
        } else {
            (*c)->Close();  // unread data: a reset as well
        }
        writer.join();
        reader.join();
    }
    listener->Close();
    server.join();
    expectEmptyEventually(*a.Stack);
    expectEmptyEventually(*b.Stack);
}

// Lossless, and losing every 50th frame (retransmissions and recovery at work).
INSTANTIATE_TEST_SUITE_P(Links, TCPConcurrency, ::testing::Values(0, 50));

}  // namespace
}  // namespace inet::testing
