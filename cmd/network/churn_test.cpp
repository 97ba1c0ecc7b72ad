// Clients that come and go leave nothing behind in the service: after a
// thousand of them, each of which looks the network up, dials a TCP and a
// UDP peer, exchanges data with them, listens and closes, the service holds no more descriptors
// than before, no thread of theirs, and no more threads than its pool of
// idle workers. The same holds for a thousand sockets of the client library
// on one connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/json.h"
#include "platform/task.h"
#include "sdk/network/client.h"
#include "sdk/network/frames.h"
#include "sdk/network/sockets.h"
#include "sdk/zem/channel.h"
#include "tests/network/echo_server.h"
#include "tests/network/running_service.h"

namespace network::testing {
namespace {

using namespace std::chrono_literals;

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
platform::Status exchange(Client& sock, int client, bool halfClose) {
    const std::string sent = pattern(client, exchanged);
    TRY(sock.Send(std::string(1, char(FrameData)) + sent));
    if (halfClose) TRY(sock.Send(std::string(1, char(FrameEOF))));
    std::string got;
    while (halfClose || got.size() < sent.size()) {
        auto m = TRY(sock.Next());
        if (m.Text.empty()) return platform::Fail(failure("an empty message on the socket"));
        const char tag = m.Text[0];
        if (tag == char(FrameEOF) && halfClose) break;
        if (tag == char(FrameError)) return platform::Fail(failure("the socket failed: " + m.Text.substr(1)));
        if (tag != char(FrameData)) return platform::Fail(failure(fmt::format("tag {} on the socket", int(tag))));
        got += m.Text.substr(1);
    }
    if (got != sent)
        return platform::Fail(failure(fmt::format("{} bytes came back, not the {} sent", got.size(), sent.size())));
    return platform::Ok();
}

// Sends one datagram on a socket dialled to the echo server and waits for
// it to come back from there; one that the user-mode network loses is sent
// again.
platform::Status datagramEcho(Client& sock, int client, uint16_t echoPort) {
    const std::string payload = pattern(client, 100);
    // Tag, address and port: a dialled socket sends to its remote whatever
    // they say.
    const std::string msg = std::string(7, '\0') + payload;
    const std::string from{char(FrameData), 10, 0, 2, 2, char(echoPort >> 8), char(echoPort & 0xff)};
    platform::Error last = failure("no datagram came back");
    for (int tries = 0; tries < 5; tries++) {
        TRY(sock.Send(msg));
        auto m = sock.Next(2s);
        if (!m) {
            last = m.error();
            continue;
        }
        if (m->Text != from + payload) return platform::Fail(failure("another datagram came back"));
        return platform::Ok();
    }
    return platform::Fail(last);
}

// One client's life: it looks up the interface and a name, dials the echo
// server over TCP and UDP and exchanges data, listens, then closes its
// sockets and its channel. Every other client closes its TCP socket without
// ending its side first.
platform::Status session(RunningService& service, int n, const EchoServer& echo) {
    auto c = TRY(service.Connect(RunningService::Manifest("files", {"network"})));
    const std::string requests[] = {
        R"("op":"info")",
        R"("op":"resolve","host":"10.0.2.2")",
        fmt::format(R"("op":"dial","network":"tcp","host":"10.0.2.2","port":{})", echo.Port()),
        fmt::format(R"("op":"dial","network":"udp","host":"10.0.2.2","port":{})", echo.UDPPort()),
        fmt::format(R"("op":"listen","network":"tcp","port":{})", 20000 + n),
    };
    constexpr size_t count = std::size(requests);
    for (size_t k = 0; k < count; k++) TRY(c->Send(fmt::format(R"({{"id":{},{}}})", count * size_t(n) + k, requests[k])));
    // Replies may come in any order.
    std::array<std::optional<Client>, count> sockets;
    for (size_t k = 0; k < count; k++) {
        auto m = TRY(c->Next());
        auto r = TRY(platform::json::Unmarshal<Reply>(m.Text));
        if (!r.Error.empty()) return platform::Fail(failure("request " + std::to_string(r.ID) + ": " + r.Error));
        if (r.ID / count != size_t(n)) return platform::Fail(failure("a reply to another client: " + m.Text));
        if (m.Handle) sockets[r.ID % count].emplace(std::move(m.Handle));
    }
    for (size_t k : {2, 3, 4})
        if (!sockets[k]) return platform::Fail(failure("no socket came with the reply to " + requests[k]));
    TRY(exchange(*sockets[2], n, n % 2 == 0));
    return datagramEcho(*sockets[3], n, echo.UDPPort());
}

// One socket of the client library: dialled, the client's bytes there and
// back, then closed by Close or, for every other pair, by dropping it. Every
// other socket ends its side first and reads up to the peer's end.
platform::Status librarySocket(Conn& c, int n, uint16_t echoPort) {
    auto opened = TRY(SocketOn(c, platform::MonoNow() + 10s, SocketType::Stream, std::nullopt,
                               Addr{"tcp", "10.0.2.2", echoPort}));
    auto* s = std::get_if<std::unique_ptr<Stream>>(&opened);
    if (!s) return platform::Fail(failure("the dial did not make a stream"));
    Stream& st = **s;
    st.SetDeadline(platform::Now() + 10s);
    const std::string sent = pattern(n, exchanged);
    TRY(st.Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size())));
    const bool halfClose = n % 2 == 0;
    if (halfClose) TRY(st.CloseWrite());
    std::string got;
    std::vector<uint8_t> buf(8192);
    while (halfClose || got.size() < sent.size()) {
        auto r = st.Read(buf);
        if (!r && halfClose && r.error().Is(platform::ErrEOF)) break;
        if (!r) return platform::Fail(r.error().Wrap(fmt::format("after {} bytes", got.size())));
        got.append(buf.begin(), buf.begin() + ptrdiff_t(*r));
    }
    if (got != sent)
        return platform::Fail(failure(fmt::format("{} bytes came back, not the {} sent", got.size(), sent.size())));
    if (n % 4 < 2) TRY(st.Close());
    return platform::Ok();
}

// Runs `one` for the clients first..last, `together` at a time; the first
// failure stops them all.
platform::Status sessions(const std::function<platform::Status(int)>& one, int first, int last, int together) {
    std::atomic<int> nextClient{first};
    std::mutex mu;
    std::optional<platform::Error> failed;
    {
        std::vector<platform::Task> workers;
        for (int w = 0; w < together; w++) {
            workers.emplace_back([&] {
                for (int n = nextClient++; n <= last; n = nextClient++) {
                    auto s = one(n);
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
struct Footprint {
    std::set<int> Fds, Threads;
};

// The real service with an echo server behind its user-mode network, and a
// client that stays for the whole test: the service answers it while the
// others' leftovers end.
class Churn : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = RunningService::Start();
        ASSERT_TRUE(s) << s.error().Message();
        service_ = std::move(*s);
        ASSERT_TRUE(service_->Status().WaitUp());
        auto e = EchoServer::Start();
        ASSERT_TRUE(e) << e.error().Message();
        echoServer_ = std::move(*e);
        fds_ = fmt::format("/proc/{}/fd", service_->Pid());
        tasks_ = fmt::format("/proc/{}/task", service_->Pid());
        auto w = service_->Connect(RunningService::Manifest("files", {"network"}));
        ASSERT_TRUE(w) << w.error().Message();
        watcher_ = std::move(*w);
        ASSERT_TRUE(roundTrip());
    }

    Footprint look() const { return Footprint{entries(fds_), entries(tasks_)}; }
    platform::Result<std::string> roundTrip() { return watcher_->Call(R"({"id":1,"op":"info"})"); }

    // Each client's loop runs on a thread of its own that closes the
    // client's channel, once its requests have replied, and then ends.
    void clientThreadsEnd(const std::set<int>& keep) const {
        for (int tid : entries(tasks_)) {
            if (name(tasks_, tid) == "client" && !keep.contains(tid)) {
                EXPECT_TRUE(threadEnds(tid, std::chrono::seconds(10))) << "client thread " << tid;
            }
        }
    }

    // A socket's tasks end just after the client closes its end, and the
    // service's end of the channel is closed once both have ended: with the
    // descriptors back at the baseline, every socket task has ended. The
    // service's footprint is looked at until it meets `goal`; between two
    // looks the service answers the watcher, so that its tasks have had time
    // to run.
    Footprint settle(const std::function<bool(const Footprint&)>& goal) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Footprint f = look();
        while (!goal(f) && std::chrono::steady_clock::now() < deadline) {
            if (!roundTrip()) break;
            f = look();
        }
        return f;
    }

    // Runs `one` for client 0 and then for `clients` more, 8 at a time; the
    // service must end with as many descriptors as after client 0 (which
    // itself kept none), no client thread, and at most 64 more threads: its
    // idle workers.
    void leavesNothingBehind(const std::function<platform::Status(int)>& one, int clients) {
        // Whatever the first client starts for good (worker threads, timers)
        // is part of the baseline; it keeps no descriptor.
        const Footprint start = look();
        auto first = sessions(one, 0, 0, 1);
        ASSERT_TRUE(first) << first.error().Message();
        clientThreadsEnd(start.Threads);
        const Footprint before = settle([&](const Footprint& f) { return f.Fds.size() <= start.Fds.size(); });
        ASSERT_LE(before.Fds.size(), start.Fds.size()) << "the first client left a descriptor behind";

        constexpr int together = 8;
        const auto began = std::chrono::steady_clock::now();
        auto churned = sessions(one, 1, clients, together);
        ASSERT_TRUE(churned) << churned.error().Message();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        std::cout << clients << " sessions, " << together << " at a time: " << took.count() << " ms\n";

        clientThreadsEnd(before.Threads);
        const Footprint after = settle([&](const Footprint& f) {
            return f.Fds.size() <= before.Fds.size() && f.Threads.size() <= before.Threads.size() + 64;
        });
        EXPECT_LE(after.Fds.size(), before.Fds.size())
            << "descriptors: " << before.Fds.size() << " before, " << after.Fds.size() << " after";
        EXPECT_LE(after.Threads.size(), before.Threads.size() + 64)
            << "threads: " << before.Threads.size() << " before, " << after.Threads.size() << " after";
    }

    // The client library's connection: its reader ends once the service's
    // end of the channel is gone, so it goes after the service.
    std::unique_ptr<Conn> library_;
    std::unique_ptr<RunningService> service_;
    std::unique_ptr<EchoServer> echoServer_;
    std::string fds_, tasks_;
    std::unique_ptr<Client> watcher_;
};

TEST_F(Churn, AThousandClientsLeaveNoDescriptorOrThreadBehind) {
    leavesNothingBehind([&](int n) { return session(*service_, n, *echoServer_); }, 1000);
}

// The same through the client library's sockets, all on one connection as
// in an app.
TEST_F(Churn, AThousandSocketsOfTheClientLibraryLeaveNothingBehind) {
    auto ends = zem::NewChannel();
    ASSERT_TRUE(ends) << ends.error().Message();
    zem::OwnedHandle ours(ends->first), theirs(ends->second);
    zem::Handle give = theirs.Get();
    auto w = zem::WriteMsg(service_->Connections(), RunningService::Manifest("files", {"network"}), std::span(&give, 1));
    ASSERT_TRUE(w) << w.error().Message();
    (void)theirs.Release();
    library_ = std::make_unique<Conn>(std::move(ours));
    // Answered, the connection is served: its thread is part of the baseline.
    auto info = library_->call({.Op = "info"});
    ASSERT_TRUE(info) << info.error().Message();
    leavesNothingBehind([&](int n) { return librarySocket(*library_, n, echoServer_->Port()); }, 1000);
}

}  // namespace
}  // namespace network::testing
