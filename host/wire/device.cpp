#include "host/wire/device.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/random.h>

#include <fmt/format.h>

namespace host::wire {

MacAddress RandomMac() {
    MacAddress mac{};
    while (getrandom(mac.data(), mac.size(), 0) != static_cast<ssize_t>(mac.size())) {
    }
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
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return platform::Fail(platform::Error::New(fmt::format("wire: read: {}", std::strerror(errno))));
    }
}

FrameBatch::FrameBatch() : bytes_(slots * slotSize) {}

platform::Result<size_t> FrameBatch::Read(int fd) {
    std::array<iovec, slots> parts;
    std::array<mmsghdr, slots> messages{};
    for (size_t i = 0; i < slots; i++) {
        parts[i] = {bytes_.data() + i * slotSize, slotSize};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        int n = ::recvmmsg(fd, messages.data(), slots, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOTSOCK) break;  // a TAP descriptor: one frame a read
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t(0);
        if (n < 0) return platform::Fail(platform::Error::New(fmt::format("wire: read: {}", std::strerror(errno))));
        // A SEQPACKET peer's close reads as one empty message.
        if (n > 0 && messages[0].msg_len == 0) return platform::Fail(platform::ErrEOF);
        size_t frames = 0;
        for (; frames < size_t(n) && messages[frames].msg_len > 0; frames++) lengths_[frames] = messages[frames].msg_len;
        return frames;
    }
    for (;;) {
        ssize_t n = ::read(fd, bytes_.data(), slotSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t(0);
        if (n < 0) return platform::Fail(platform::Error::New(fmt::format("wire: read: {}", std::strerror(errno))));
        if (n == 0) return platform::Fail(platform::ErrEOF);
        lengths_[0] = size_t(n);
        return size_t(1);
    }
}

bool WriteFrame(int fd, std::span<const uint8_t> frame) {
    for (;;) {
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
