// A SYN flood from spoofed sources, sent by Linux at full speed over TAP,
// against a stack listener, while a real Linux client connects, says "ping"
// and waits for "pong". The client's time from connect to answer is printed
// for each round; it gets through within a bound while the flood goes on (in
// milliseconds as a rule; half-open connections that never complete kept it
// out for minutes), and the flood's threads and memory stay bounded. The
// attack lasts a few seconds; ZEM_SOAK makes it last a minute.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "inet/tcp_conn.h"
#include "inet/testing/stack_inspector.h"
#include "tests/interop/frame_flood.h"
#include "tests/interop/netns_thread.h"
#include "tests/interop/piped_process.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t port = 5007;
constexpr const char* stackAddr = "10.87.0.2";

// Answers "ping" with "pong" on every connection the listener accepts,
// until the listener closes.
class PongServer {
public:
    explicit PongServer(std::shared_ptr<inet::TCPListener> l) : listener_(std::move(l)), task_([this] { serve(); }) {}
    // Closing the listener resets the half-open connections of a flood.
    ~PongServer() {
        listener_->Close();
        task_.join();
    }
    inet::TCPListener& Listener() { return *listener_; }

private:
    void serve();
    std::shared_ptr<inet::TCPListener> listener_;
    std::thread task_;
};

void PongServer::serve() {
    for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        uint8_t buf[4];
        size_t got = 0;
        while (got < sizeof buf) {
            auto r = (*c)->Read(std::span(buf).subspan(got));
            if (!r) break;
            got += *r;
        }
        if (got == sizeof buf && std::memcmp(buf, "ping", 4) == 0) {
            const uint8_t pong[] = {'p', 'o', 'n', 'g'};
            (*c)->Write(std::span<const uint8_t>(pong));
        }
        (*c)->Close();
    }
}

// One round of the real client: connect, "ping", read "pong". The time it
// took, or the reason it failed. The socket's time-outs bound every call.
platform::Result<std::chrono::duration<double>> clientRound(const std::string& netns, std::chrono::seconds limit) {
    platform::Fd s = TRY(MakeInNetns(netns, []() -> platform::Result<platform::Fd> {
        platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.Valid()) return platform::Fail(platform::Error::New(std::strerror(errno)));
        return fd;
    }));
    timeval tv{.tv_sec = limit.count(), .tv_usec = 0};
    ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, stackAddr, &to.sin_addr);
    const auto started = std::chrono::steady_clock::now();
    auto failed = [](const char* what) {
        return platform::Fail(platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno))));
    };
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return failed("connect");
    if (::send(s.Get(), "ping", 4, MSG_NOSIGNAL) != 4) return failed("send");
    char answer[4];
    size_t got = 0;
    while (got < sizeof answer) {
        ssize_t n = ::recv(s.Get(), answer + got, sizeof answer - got, 0);
        if (n <= 0) return n == 0 ? platform::Fail(platform::Error::New("recv: closed early")) : failed("recv");
        got += size_t(n);
    }
    if (std::memcmp(answer, "pong", 4) != 0) return platform::Fail(platform::Error::New("a wrong answer"));
    return std::chrono::steady_clock::now() - started;
}

TEST(SynFlood, RealClientConnectsDuringTheAttack) {
    if (::system("command -v hping3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "hping3 is not installed";
    auto made = TapStack::Make("10.87.0.1/24", std::string(stackAddr) + "/24");
    if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
    auto tap = std::move(*made);
    inet::StackInspector::SetTCPTimers(tap->Stack(), 1, 200ms);
    PongServer server(tap->Stack().ListenTCP(port).value());

    const bool soak = std::getenv("ZEM_SOAK") != nullptr;
    const int rounds = soak ? 20 : 4;
    const auto pause = soak ? 3s : 500ms;
    // Within this a real client connects, even when the TAP queue drops a
    // few of its SYNs with the flood's (Linux sends them again after 1, 3,
    // 7 and 15 seconds).
    const std::chrono::seconds limit = 30s;
    // The tasks that send the retransmissions of half-open connections (one
    // each at most), the resolutions input may run, and the test's own.
    const int spareThreads = inet::tcpBacklog + inet::arpInputResolutions + 8;
    const long spareKiB = 64 * 1024;

    // Linux answers the stack first, so that its address is resolved.
    auto warm = clientRound(tap->Linux().Name(), limit);
    ASSERT_TRUE(warm) << warm.error().Message();

    const ProcessUse before = ProcessUseNow();
    ProcessUse peak = before;
    const auto linkBefore = LinkCountersNow(tap->Linux().Name(), tap->LinuxName());
    ASSERT_TRUE(linkBefore) << linkBefore.error().Message();
    const auto started = std::chrono::steady_clock::now();
    auto flood = PipedProcess::Start({"ip", "netns", "exec", tap->Linux().Name(), "hping3", "-S", "--flood",
                                      "--rand-source", "-p", std::to_string(port), stackAddr});
    ASSERT_TRUE(flood) << flood.error().Message();
    ASSERT_TRUE((*flood)->WaitForError("flood mode", In(10s))) << (*flood)->Err();

    std::chrono::duration<double> longest{0};
    for (int i = 0; i < rounds; i++) {
        std::this_thread::sleep_for(pause);  // the attack going on, not a wait for state
        auto took = clientRound(tap->Linux().Name(), limit);
        ASSERT_TRUE(took) << "round " << i << ": " << took.error().Message();
        longest = std::max(longest, *took);
        const ProcessUse u = ProcessUseNow();
        peak.Threads = std::max(peak.Threads, u.Threads);
        peak.RssKiB = std::max(peak.RssKiB, u.RssKiB);
        std::printf("round %d: the client connected and was answered in %.1f ms (half-open: %d)\n", i,
                    took->count() * 1000, inet::StackInspector::pending(tap->Stack(), server.Listener()));
    }
    const auto linkAfter = LinkCountersNow(tap->Linux().Name(), tap->LinuxName());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    flood->reset();
    ASSERT_TRUE(linkAfter) << linkAfter.error().Message();
    const LinkCounters link = *linkAfter - *linkBefore;
    std::printf("longest wait of a real client during the flood: %.1f ms; the stack took %.0f frames/s, the TAP "
                "dropped %.0f/s; threads %d -> peak %d; RSS %ld -> peak %ld KiB\n",
                longest.count() * 1000, double(link.Taken) / seconds, double(link.Dropped) / seconds,
                before.Threads, peak.Threads, before.RssKiB, peak.RssKiB);
    EXPECT_LT(longest, limit);
    EXPECT_GT(link.Taken, 1000u) << "the flood did not reach the stack";
    EXPECT_LE(peak.Threads, before.Threads + spareThreads);
    EXPECT_LE(peak.RssKiB, before.RssKiB + spareKiB);
}

}  // namespace
}  // namespace interop
