/*
 * Runs a loopback echo service for TCP and UDP on a single thread. Start opens the eventfd and
 * both sockets, then launches run, which blocks in poll on those three descriptors and on each
 * accepted connection. The destructor writes the eventfd to wake that poll, and joining the thread
 * follows. Descriptors and ports are set before the thread exists, so nothing here takes a lock.
 */
#include "tests/network/echo_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace network::testing {
namespace {

// Reads errno, so it must be called directly after the call that failed, before anything else can
// overwrite it.
platform::Error systemError(std::string_view what) {
    return platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// One write may take only part of the data: of 10 bytes with 4 accepted, the loop goes on with the
// remaining 6. An empty span succeeds without a write.
bool writeAll(int fd, std::span<const uint8_t> b) {
    while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n <= 0) return false;
        b = b.subspan(size_t(n));
    }
    return true;
}

// A socket of `type` bound to a free port of the loopback, which `port` is
// set to.
platform::Result<platform::Fd> bound(int type, uint16_t& port) {
    platform::Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return platform::Fail(systemError("echo server: socket"));
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t n = sizeof a;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return platform::Fail(systemError("echo server: bind"));
    // Port 0 let the kernel choose, so the number is known only from getsockname, in network byte
    // order.
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

platform::Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
    std::unique_ptr<EchoServer> s(new EchoServer());
    s->stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!s->stop_.Valid()) return platform::Fail(systemError("echo server: eventfd"));
    s->listener_ = TRY(bound(SOCK_STREAM, s->port_));
    if (::listen(s->listener_.Get(), 64) != 0) return platform::Fail(systemError("echo server: listen"));
    s->datagrams_ = TRY(bound(SOCK_DGRAM, s->udpPort_));
    // Last, since run uses everything set above. The raw pointer stays good when the unique_ptr is
    // returned, as the object itself doesn't move.
    s->loop_ = std::jthread([s = s.get()] { s->run(); });
    return s;
}

EchoServer::~EchoServer() {
    uint64_t one = 1;
    (void)::write(stop_.Get(), &one, sizeof one);
}

void EchoServer::run() {
    std::vector<platform::Fd> conns;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        // Rebuilt each round: entries 0 to 2 are fixed, and conns[k] is at want[3 + k].
        std::vector<pollfd> want{
            {stop_.Get(), POLLIN, 0}, {datagrams_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        for (const auto& c : conns) want.push_back({c.Get(), POLLIN, 0});
        if (::poll(want.data(), want.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (want[0].revents) return;
        if (want[1].revents) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(datagrams_.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is a valid length here: an empty datagram is echoed too, whereas a TCP read of
            // zero means the end.
            if (n >= 0) (void)::sendto(datagrams_.Get(), buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        if (want[2].revents) {
            int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            // Appended behind the polled connections, so the indexes below still match; the new
            // one is first polled in the next round.
            if (c >= 0) conns.emplace_back(c);
        }
        // Backwards, so that closing one keeps the places of those before it.
        constexpr size_t firstConn = 3;
        for (size_t i = want.size(); i-- > firstConn;) {
            if (!want[i].revents) continue;
            platform::Fd& c = conns[i - firstConn];
            ssize_t n = ::read(c.Get(), buf.data(), buf.size());
            // At its end, or when it failed, the connection is closed.
            if (n <= 0 || !writeAll(c.Get(), std::span(buf).first(size_t(n))))
                conns.erase(conns.begin() + ptrdiff_t(i - firstConn));
        }
    }
}

}  // namespace network::testing
