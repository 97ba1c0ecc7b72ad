/*
 * Runs a TCP server on the loopback address that sends back whatever its connections send. Start()
 * opens the sockets and gives them to one thread, which serves the listener and the connections
 * from a single poll loop. The destructor wakes that loop through an eventfd, and the jthread's
 * own destructor then joins it.
 */
#include "cmd/network/testing/echo_server.h"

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

// Reads errno, so call it before anything else that could change it.
platform::Error systemError(std::string_view what) {
    return platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool writeAll(int fd, std::span<const uint8_t> b) {
    while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n <= 0) return false;
        b = b.subspan(size_t(n));
    }
    return true;
}

}  // namespace

platform::Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
    std::unique_ptr<EchoServer> s(new EchoServer());
    s->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s->listener_.Valid()) return platform::Fail(systemError("echo server: socket"));
    s->stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!s->stop_.Valid()) return platform::Fail(systemError("echo server: eventfd"));
    // Port 0 lets the kernel choose a free port; getsockname() below reads the choice back into
    // the same struct.
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t n = sizeof a;
    if (::bind(s->listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s->listener_.Get(), 64) != 0 ||
        ::getsockname(s->listener_.Get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return platform::Fail(systemError("echo server: listening"));
    s->port_ = ntohs(a.sin_port);
    // The thread keeps a raw pointer: the object is on the heap, so moving the unique_ptr to the
    // caller leaves its address unchanged.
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
        // Places 0 and 1 are fixed, and connection k is at k + 2.
        std::vector<pollfd> want{{stop_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        for (const auto& c : conns) want.push_back({c.Get(), POLLIN, 0});
        if (::poll(want.data(), want.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (want[0].revents) return;
        if (want[1].revents) {
            // The new connection goes at the end of conns with no entry in want yet, so the
            // pairing below still holds; the next round polls it.
            int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) conns.emplace_back(c);
        }
        // Backwards, so that closing one keeps the places of those before it.
        for (size_t i = want.size(); i-- > 2;) {
            if (!want[i].revents) continue;
            ssize_t n = ::read(conns[i - 2].Get(), buf.data(), buf.size());
            // At its end, or when it failed, the connection is closed.
            if (n <= 0 || !writeAll(conns[i - 2].Get(), std::span(buf).first(size_t(n))))
                conns.erase(conns.begin() + ptrdiff_t(i - 2));
        }
    }
}

}  // namespace network::testing
