#include "host/kernel/frame_batch.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace host::kernel {

FrameBatch::FrameBatch(size_t slots)
    : bytes_(std::make_unique_for_overwrite<uint8_t[]>(slots * slotSize)), lengths_(slots), cut_(slots) {}

std::span<const uint8_t> FrameBatch::Frame(size_t i) const {
    return {bytes_.get() + i * slotSize, lengths_[i]};
}

FrameBatch::Got FrameBatch::Read(int fd) {
    const size_t slots = lengths_.size();
    std::vector<iovec> parts(slots);
    std::vector<mmsghdr> messages(slots);
    for (size_t i = 0; i < slots; i++) {
        parts[i] = {bytes_.get() + i * slotSize, slotSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int n = ::recvmmsg(fd, messages.data(), unsigned(slots), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOTSOCK) return readOne(fd);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        if (n < 0) return {.error = errno};
        Got got;
        // A SEQPACKET peer's close reads as an empty message, after the
        // frames sent before it.
        for (; got.frames < size_t(n); got.frames++) {
            const mmsghdr& m = messages[got.frames];
            if (m.msg_len == 0) {
                got.closed = true;
                break;
            }
            lengths_[got.frames] = m.msg_len;
            cut_[got.frames] = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0;
        }
        return got;
    }
}

FrameBatch::Got FrameBatch::readOne(int fd) {
    for (;;) {
        const ssize_t n = ::read(fd, bytes_.get(), slotSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        if (n < 0) return {.error = errno};
        if (n == 0) return {.closed = true};
        lengths_[0] = size_t(n);
        cut_[0] = false;
        return {.frames = 1};
    }
}

}  // namespace host::kernel
