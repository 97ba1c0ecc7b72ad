// Clients that come and go leave nothing behind in the service: after a
// thousand of them, each of which looks the network up, dials a TCP peer,
// exchanges data with it and closes, the service holds no more descriptors
// than before, no thread of theirs, and no more threads than its pool of
// idle workers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/network/testing/running_service.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "platform/task.h"
#include "sdk/network/frames.h"

namespace network::testing {
namespace {

// The numeric entries of a folder of /proc: descriptors or threads.
std::set<int> entries(const std::string& dir) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(std::stoi(e.path().filename()));
    return out;
}

// A thread's name.
std::string name(const std::string& tasks, int tid) {
    std::ifstream in(fmt::format("{}/{}/comm", tasks, tid));
    std::string n;
    std::getline(in, n);
    return n;
}

// Waits, on the kernel's word, for the thread `tid` to end; false when it
// still runs after `limit`.
bool threadEnds(int tid, std::chrono::milliseconds limit) {
    constexpr unsigned pidfdThread = O_EXCL;  // PIDFD_THREAD
    int fd = int(::syscall(SYS_pidfd_open, tid, pidfdThread));
    if (fd < 0) return true;  // already gone
    platform::Fd owned(fd);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 1;
}

// A TCP echo server on this host's loopback, which the user-mode network's
// gateway 10.0.2.2 leads to: each connection gets back what it sends, and
// the end of its stream once the sender's has come. One thread serves all
// connections.
class EchoServer {
public:
    static platform::Result<std::unique_ptr<EchoServer>> Start() {
        std::unique_ptr<EchoServer> s(new EchoServer());
        s->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        s->stop_.Reset(::eventfd(0, EFD_CLOEXEC));
        if (!s->listener_.Valid() || !s->stop_.Valid()) return platform::Fail(systemError("echo server"));
        sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        socklen_t n = sizeof a;
        if (::bind(s->listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(s->listener_.Get(), 64) != 0 ||
            ::getsockname(s->listener_.Get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return platform::Fail(systemError("echo server"));
        s->port_ = ntohs(a.sin_port);
        s->loop_ = std::jthread([s = s.get()] { s->run(); });
        return s;
    }
    ~EchoServer() {
        uint64_t one = 1;
        (void)::write(stop_.Get(), &one, sizeof one);
    }
    uint16_t Port() const { return port_; }

private:
    EchoServer() = default;
    static platform::Error systemError(std::string_view what) {
        return platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
    }

    void run() {
        std::vector<platform::Fd> conns;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            std::vector<pollfd> want{{stop_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
            for (const auto& c : conns) want.push_back({c.Get(), POLLIN, 0});
            if (::poll(want.data(), want.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (want[0].revents) return;
            if (want[1].revents) {
                int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) conns.emplace_back(c);
            }
            // Backwards, so that closing one keeps the others' places.
            for (size_t i = want.size(); i-- > 2;) {
                if (!want[i].revents) continue;
                platform::Fd& c = conns[i - 2];
                ssize_t n = ::read(c.Get(), buf.data(), buf.size());
                if (n <= 0 || !writeAll(c.Get(), std::span(buf).first(size_t(n))))
                    conns.erase(conns.begin() + ptrdiff_t(i - 2));  // its end, or it failed: closed
            }
        }
    }
    static bool writeAll(int fd, std::span<const uint8_t> b) {
        while (!b.empty()) {
            ssize_t n = ::write(fd, b.data(), b.size());
            if (n <= 0) return false;
            b = b.subspan(size_t(n));
        }
        return true;
    }

    platform::Fd listener_, stop_;
    uint16_t port_ = 0;
    std::jthread loop_;  // last: ends before the descriptors close
};

using Bytes = std::vector<uint8_t>;

platform::Error failure(std::string text) { return platform::Error::New(std::move(text)); }

// Bytes that differ from client to client, so that data that reaches the
// wrong client shows.
std::string pattern(int client, size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i++) b[i] = char(uint8_t(i * 131 + size_t(client) * 7 + (i >> 8)));
    return b;
}

// Enough to take several TCP segments and data messages each way.
constexpr size_t exchanged = 20000;

// Writes the client's bytes on the socket channel and reads them back from
// the echo. With `halfClose` the client ends its side first and reads up to
// the peer's end; without, it closes the socket as soon as it has its bytes,
// while the connection is still open both ways.
platform::Status echo(Client& sock, int client, bool halfClose) {
    const std::string sent = pattern(client, exchanged);
    TRY(sock.Send(std::string(1, char(FrameData)) + sent));
    if (halfClose) TRY(sock.Send(std::string(1, char(FrameEOF))));
    std::string got;
    while (halfClose || got.size() < sent.size()) {
        auto m = TRY(sock.Next());
        if (m.text.empty()) return platform::Fail(failure("an empty message on the socket"));
        const char tag = m.text[0];
        if (tag == char(FrameEOF) && halfClose) break;
        if (tag == char(FrameError)) return platform::Fail(failure("the socket failed: " + m.text.substr(1)));
        if (tag != char(FrameData)) return platform::Fail(failure(fmt::format("tag {} on the socket", int(tag))));
        got += m.text.substr(1);
    }
    if (got != sent)
        return platform::Fail(failure(fmt::format("{} bytes came back, not the {} sent", got.size(), sent.size())));
    return platform::Ok();
}

// One client's life: it looks up the interface and a name, dials the echo
// server and exchanges data, then closes the socket and its channel. Every
// other client closes the socket without ending its side first.
platform::Status session(RunningService& service, int n, uint16_t echoPort) {
    auto c = TRY(service.Connect(RunningService::Manifest("files", {"network"})));
    TRY(c->Send(fmt::format(R"({{"id":{},"op":"info"}})", 3 * n)));
    TRY(c->Send(fmt::format(R"({{"id":{},"op":"resolve","host":"10.0.2.2"}})", 3 * n + 1)));
    TRY(c->Send(fmt::format(R"({{"id":{},"op":"dial","network":"tcp","host":"10.0.2.2","port":{}}})", 3 * n + 2,
                            echoPort)));
    std::optional<Client> sock;
    for (int k = 0; k < 3; k++) {
        auto m = TRY(c->Next());
        auto r = TRY(platform::json::Unmarshal<Reply>(m.text));
        if (!r.Error.empty()) return platform::Fail(failure("request " + std::to_string(r.ID) + ": " + r.Error));
        if (m.handle) sock.emplace(std::move(m.handle));
    }
    if (!sock) return platform::Fail(failure("no socket came with the dial's reply"));
    return echo(*sock, n, n % 2 == 0);
}

// Runs the sessions of clients first..last, `together` at a time; the first
// failure stops them all.
platform::Status sessions(RunningService& service, int first, int last, int together, uint16_t echoPort) {
    std::atomic<int> nextClient{first};
    std::mutex mu;
    std::optional<platform::Error> failed;
    {
        std::vector<platform::Task> workers;
        for (int w = 0; w < together; w++) {
            workers.emplace_back([&] {
                for (int n = nextClient++; n <= last; n = nextClient++) {
                    auto s = session(service, n, echoPort);
                    if (s) continue;
                    std::lock_guard lock(mu);
                    if (!failed) failed = s.error().Wrap(fmt::format("client {}", n));
                    nextClient = last + 1;
                    return;
                }
            });
        }
    }
    if (failed) return platform::Fail(*failed);
    return platform::Ok();
}

// The service's descriptors and threads, read from /proc.
struct footprint {
    std::set<int> fds, threads;
};

TEST(Churn, AThousandClientsLeaveNoDescriptorOrThreadBehind) {
    auto s = RunningService::Start();
    ASSERT_TRUE(s) << s.error().Message();
    RunningService& service = **s;
    ASSERT_TRUE(service.Status().WaitUp());
    auto echoServer = EchoServer::Start();
    ASSERT_TRUE(echoServer) << echoServer.error().Message();
    const uint16_t echoPort = (*echoServer)->Port();
    const std::string fds = fmt::format("/proc/{}/fd", service.Pid()),
                      tasks = fmt::format("/proc/{}/task", service.Pid());
    auto look = [&] { return footprint{entries(fds), entries(tasks)}; };

    // A client that stays for the whole test: the service answers it while
    // the others' leftovers end.
    auto watcher = service.Connect(RunningService::Manifest("files", {"network"}));
    ASSERT_TRUE(watcher) << watcher.error().Message();
    auto roundTrip = [&] { return (*watcher)->Call(R"({"id":1,"op":"info"})"); };
    ASSERT_TRUE(roundTrip());
    // Each client's loop runs on a thread of its own that closes the
    // client's channel, once its requests have replied, and then ends.
    auto clientThreadsEnd = [&](const std::set<int>& keep) {
        for (int tid : entries(tasks))
            if (name(tasks, tid) == "client" && !keep.contains(tid)) {
                EXPECT_TRUE(threadEnds(tid, std::chrono::seconds(10))) << "client thread " << tid;
            }
    };
    // A socket's tasks end, and close the service's end of its channel, just
    // after the client closes its end: the service's footprint is looked at
    // until it meets `goal`, and between two looks the service answers the
    // watcher, so that they have had time to run.
    auto settle = [&](auto goal) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        footprint f = look();
        while (!goal(f) && std::chrono::steady_clock::now() < deadline) {
            if (!roundTrip()) break;
            f = look();
        }
        return f;
    };

    // Whatever the first client starts for good (worker threads, timers) is
    // part of the baseline; it keeps no descriptor.
    const footprint start = look();
    auto first = sessions(service, 0, 0, 1, echoPort);
    ASSERT_TRUE(first) << first.error().Message();
    clientThreadsEnd(start.threads);
    const footprint before = settle([&](const footprint& f) { return f.fds.size() <= start.fds.size(); });
    ASSERT_LE(before.fds.size(), start.fds.size()) << "the first client left a descriptor behind";

    constexpr int clients = 1000, together = 8;
    const auto began = std::chrono::steady_clock::now();
    auto churned = sessions(service, 1, clients, together, echoPort);
    ASSERT_TRUE(churned) << churned.error().Message();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << clients << " clients, " << together << " at a time: " << took.count() << " ms\n";

    clientThreadsEnd(before.threads);
    // Requests and sockets run on reused threads, of which at most 64 wait
    // idle.
    const footprint after = settle([&](const footprint& f) {
        return f.fds.size() <= before.fds.size() && f.threads.size() <= before.threads.size() + 64;
    });
    EXPECT_LE(after.fds.size(), before.fds.size())
        << "descriptors: " << before.fds.size() << " before, " << after.fds.size() << " after";
    EXPECT_LE(after.threads.size(), before.threads.size() + 64)
        << "threads: " << before.threads.size() << " before, " << after.threads.size() << " after";
}

}  // namespace
}  // namespace network::testing
