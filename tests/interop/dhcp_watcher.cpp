/*
 * Binds a UDP socket inside a named network namespace and turns each datagram long enough to be a
 * DHCP message into a queued record. Start makes the socket and an eventfd before the thread that
 * polls both. The destructor signals the eventfd and joins, so the thread never outlives the
 * members it uses.
 */
#include "tests/interop/dhcp_watcher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <fmt/format.h>

#include "inet/dhcp_message.h"
#include "inet/records/wire.h"

namespace interop {

namespace {

platform::Error systemError(const std::string& what) {
    return platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A UDP socket on port 67 made inside the namespace: a socket stays in the
// namespace it was made in, so only this thread has to enter it.
platform::Result<platform::Fd> serverSocket(const std::string& netns) {
    std::promise<platform::Result<platform::Fd>> made;
    // setns changes only the calling thread, so a short-lived one enters the namespace and the
    // caller stays in its own.
    std::thread([&] {
        platform::Fd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
        if (ns.Get() < 0) return made.set_value(platform::Fail(systemError("open namespace")));
        if (::setns(ns.Get(), CLONE_NEWNET) != 0) return made.set_value(platform::Fail(systemError("setns")));
        platform::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int one = 1;
        ::setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(inet::dhcpServerPort);
        if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return made.set_value(platform::Fail(systemError("bind port 67")));
        made.set_value(std::move(s));
    }).join();
    return made.get_future().get();
}

}  // namespace

platform::Result<std::unique_ptr<DHCPWatcher>> DHCPWatcher::Start(const std::string& netns) {
    std::unique_ptr<DHCPWatcher> w(new DHCPWatcher());
    w->socket_ = TRY(serverSocket(netns));
    w->stop_ = platform::Fd(::eventfd(0, EFD_CLOEXEC));
    w->thread_ = std::thread([raw = w.get()] { raw->listen(); });
    return w;
}

DHCPWatcher::~DHCPWatcher() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    // When Start fails at the socket no thread was begun, and joining would throw.
    if (thread_.joinable()) thread_.join();
}

void DHCPWatcher::listen() {
    for (;;) {
        pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        uint8_t buf[2048];
        ssize_t n;
        // The socket is non-blocking, so this drains what has arrived until recv returns -1, then
        // polls again.
        while ((n = ::recv(socket_.Get(), buf, sizeof buf, 0)) > 0) {
            if (size_t(n) < inet::dhcpFixed) continue;
            SeenDHCP m{platform::MonoNow(), inet::Get32(&buf[inet::dhcpXidAt])};
            // Each option is a code, a length and its value: 53, 1, 1 gives type 1 and moves on 3
            // bytes. The bound keeps buf[at + 2] within the received bytes.
            for (size_t at = inet::dhcpFixed; at + 2 < size_t(n); at += 2 + buf[at + 1])
                if (buf[at] == inet::optType) m.Type = buf[at + 2];
            seen_.TryPush(m);
        }
    }
}

}  // namespace interop
