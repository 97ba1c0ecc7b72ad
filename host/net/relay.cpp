#include "host/net/relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/fd.h"

namespace host::net {
namespace {

constexpr size_t chunk = 65536;

platform::Error sysError(std::string_view what) {
    return platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Writes all of `b` to `fd`.
platform::Status writeAll(int fd, std::span<const uint8_t> b) {
    while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Fail(sysError("write"));
        b = b.subspan(size_t(n));
    }
    return platform::Ok();
}

// Waits until `in` can be read or `stop` is set; false for stop.
platform::Result<bool> readable(int in, int stop) {
    for (;;) {
        pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return platform::Fail(sysError("poll"));
        }
        if (fds[1].revents) return false;
        return true;
    }
}

// The sending direction: `in` to the connection, then the half close.
platform::Status send(network::Stream& s, int in, int stop) {
    std::array<uint8_t, chunk> buf;
    for (;;) {
        if (!TRY(readable(in, stop))) return platform::Ok();
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return platform::Fail(sysError("read"));
        if (n == 0) return s.CloseWrite();
        TRY(s.Write(std::span<const uint8_t>(buf.data(), size_t(n))));
    }
}

// The receiving direction: the connection to `out` until the peer's end.
platform::Status receive(network::Stream& s, int out) {
    std::array<uint8_t, chunk> buf;
    for (;;) {
        auto n = s.Read(buf);
        if (!n && n.error().Is(platform::ErrEOF)) return platform::Ok();
        if (!n) return platform::Fail(n.error());
        TRY(writeAll(out, std::span<const uint8_t>(buf.data(), *n)));
    }
}

}  // namespace

platform::Status Relay(network::Stream& s, int in, int out) {
    platform::Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop.Valid()) return platform::Fail(sysError("eventfd"));
    std::optional<platform::Error> sendError;
    std::thread sender([&] {
        if (auto st = send(s, in, stop.Get()); !st) sendError = st.error();
    });
    auto received = receive(s, out);
    if (!received) {
        // The connection failed: whatever waits for input stops now.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop.Get(), &one, sizeof one);
    }
    sender.join();
    (void)s.Close();
    if (!received) return received;
    if (sendError) return platform::Fail(*sendError);
    return platform::Ok();
}

}  // namespace host::net
