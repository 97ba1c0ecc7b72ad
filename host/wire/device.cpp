/*
 * Makes random hardware addresses and moves whole frames through descriptors. Pipe and read
 * failures come back as errors carrying the errno text, while a failed write is only reported as
 * false.
 */
#include "host/wire/device.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/random.h>

#include <fmt/format.h>

namespace host::wire {

MacAddress RandomMac() {
    MacAddress mac{};
    while (getrandom(mac.data(), mac.size(), 0) != static_cast<ssize_t>(mac.size())) {
    }
    // Clears the two low bits, then sets the second: 0xff becomes 0xfe and 0x01 becomes 0x02.
    mac[0] = (mac[0] & 0xfc) | 0x02;  // unicast, locally administered
    return mac;
}

std::string MacText(const MacAddress& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

platform::Result<std::array<Fd, 2>> FramePipe() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return platform::Fail(platform::Error::New(fmt::format("wire: socketpair: {}", std::strerror(errno))));
    std::array<Fd, 2> ends{Fd(fds[0]), Fd(fds[1])};
    int size = 4 << 20;
    for (auto& end : ends) setsockopt(end.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return ends;
}

platform::Result<size_t> ReadFrame(int fd, std::span<uint8_t> buf) {
    for (;;) {
        // On a frame pipe, bytes that do not fit in buf are discarded, so buf must hold the
        // largest frame.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return platform::Fail(platform::Error::New(fmt::format("wire: read: {}", std::strerror(errno))));
    }
}

bool WriteFrame(int fd, std::span<const uint8_t> frame) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE.
        ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == ENOTSOCK) {  // a TAP descriptor
            n = ::write(fd, frame.data(), frame.size());
            return n >= 0;
        }
        return false;
    }
}

}  // namespace host::wire
