/*
 * Fills fixed 65,536-byte slots with frames, one message per slot, and remembers the length of
 * each. Read tries recvmmsg first and turns to a plain read when the descriptor is not a socket.
 * The caller then uses Frame and Cut for indexes below Got.Frames; the next Read overwrites the
 * same slots, so it must be done with earlier spans by then.
 */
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
        // An empty queue is no error: Frames, Closed and Error all keep their zero values.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        if (n < 0) return {.Error = errno};
        Got got;
        // A SEQPACKET peer's close reads as an empty message, after the
        // frames sent before it.
        for (; got.Frames < size_t(n); got.Frames++) {
            const mmsghdr& m = messages[got.Frames];
            // With messages of 60, 1400 and 0 bytes, Frames stops at 2 and Closed is set, so both
            // frames can still be handed out.
            if (m.msg_len == 0) {
                got.Closed = true;
                break;
            }
            lengths_[got.Frames] = m.msg_len;
            // For a cut frame the length stored above is the slot's 65,536 bytes, not the frame's
            // own; this flag is what tells the two apart.
            cut_[got.Frames] = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0;
        }
        return got;
    }
}

FrameBatch::Got FrameBatch::readOne(int fd) {
    for (;;) {
        const ssize_t n = ::read(fd, bytes_.get(), slotSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        if (n < 0) return {.Error = errno};
        if (n == 0) return {.Closed = true};
        lengths_[0] = size_t(n);
        cut_[0] = false;
        return {.Frames = 1};
    }
}

}  // namespace host::kernel
