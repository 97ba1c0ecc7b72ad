/*
 * Serves a Unix socket path from one background thread. Listen probes the path, binds it and
 * starts acceptLoop, which waits on the socket and on the stop_ eventfd together. The destructor
 * writes to stop_, joins the thread and then removes the path.
 */
#include "host/socket/unix_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace host {

platform::Result<sockaddr_un> UnixAddress(const std::string& path, std::string_view prefix) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so a path of 107 characters still fits with its zero byte
    // and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path)
        return platform::Fail(platform::Error::New(fmt::format("{}: socket path too long: {}", prefix, path)));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

platform::Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path, int type,
                                                                     std::string_view prefix, std::string inUse,
                                                                     Serve serve) {
    std::unique_ptr<UnixListener> l(new UnixListener());
    l->path_ = path;
    l->serve_ = std::move(serve);
    sockaddr_un addr = TRY(UnixAddress(path, prefix));
    platform::Fd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return platform::Fail(platform::Error::New(std::move(inUse)));
    ::unlink(path.c_str());
    l->listener_ = platform::Fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (::bind(l->listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l->listener_.Get(), 16) != 0)
        return platform::Fail(platform::Error::New(fmt::format("{}: {}: {}", prefix, path, std::strerror(errno))));
    l->stop_ = platform::Fd(::eventfd(0, EFD_CLOEXEC));
    // Started last, as the thread uses serve_, listener_ and stop_ at once. The raw pointer stays
    // good when the unique_ptr is moved to the caller.
    l->thread_ = std::thread([raw = l.get()] { raw->acceptLoop(); });
    return l;
}

UnixListener::~UnixListener() {
    if (!thread_.joinable()) return;  // never listened: the path is another's
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    thread_.join();
    ::unlink(path_.c_str());
}

void UnixListener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a waiting client is not taken once stopping. The count is
        // not read here, so stop_ stays readable after a serve_ call that it interrupted.
        if (fds[1].revents) return;
        platform::Fd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.Valid()) serve_(client.Get(), stop_.Get());
    }
}

}  // namespace host
