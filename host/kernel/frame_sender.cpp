/*
 * Collects copies of frames end to end in one buffer, beside a list of their lengths, and sends
 * them together. Add flushes by itself when the batch is full; otherwise frames stay until Flush,
 * which empties the queue whether or not they went. The class takes no lock, so callers that share
 * a sender must serialise their calls.
 */
#include "host/kernel/frame_sender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host::kernel {

void FrameSender::Add(std::span<const uint8_t> frame) {
    if (lengths_.size() == most_) Flush();
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    lengths_.push_back(frame.size());
}

void FrameSender::Flush() {
    if (lengths_.empty()) return;
    if (notSocket_) {
        sendEachAlone(0);
        Drop();
        return;
    }
    std::vector<iovec> parts(lengths_.size());
    std::vector<mmsghdr> messages(lengths_.size());
    size_t offset = 0;
    for (size_t i = 0; i < lengths_.size(); i++) {
        // Pointers into bytes_ are taken only now, because an Add can move the buffer as it grows.
        parts[i] = {bytes_.data() + offset, lengths_[i]};
        offset += lengths_[i];
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t next = 0; next < messages.size();) {
        const int n = ::sendmmsg(fd_, &messages[next], unsigned(messages.size() - next), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOTSOCK) {
            notSocket_ = true;
            sendEachAlone(next);
            break;
        }
        // The frame that did not go is dropped, or every one when the
        // descriptor failed.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) break;
        // Steps over the frames sent and the one that stopped the call: with 5 left and n = 2,
        // next moves by 3. When there is no room at all (n = -1) it moves by 1, so the loop still
        // ends.
        next += size_t(std::max(n, 0)) + (n < int(messages.size() - next) ? 1 : 0);
    }
    Drop();
}

void FrameSender::Drop() {
    bytes_.clear();
    lengths_.clear();
}

// A TAP descriptor, which is not a socket, takes one frame a write.
void FrameSender::sendEachAlone(size_t from) {
    // Skipped frames still count towards the offset: with lengths 60, 67 and 74 and from = 2, the
    // write starts at byte 127.
    size_t offset = 0;
    for (size_t i = 0; i < lengths_.size(); offset += lengths_[i], i++) {
        if (i < from) continue;
        for (;;) {
            const ssize_t n = ::write(fd_, bytes_.data() + offset, lengths_[i]);
            if (n >= 0 || errno != EINTR) break;
        }
    }
}

}  // namespace host::kernel
