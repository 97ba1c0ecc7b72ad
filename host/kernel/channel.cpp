// Channels: AF_UNIX SOCK_SEQPACKET socket pairs.
//
// Rules of the stand-in beyond the calls' table:
// - A message of zero bytes and zero handles is refused (ErrInvalidArgs): on a
//   SEQPACKET socket it would read exactly like the peer's close.
// - A message longer than the reader's buffer, or with more handles than the
//   reader's handle buffer holds, is consumed and dropped: the read fails with
//   ErrBufferTooSmall and the handles that did arrive are closed, so no
//   descriptor leaks. Readers size their buffers for their protocol's largest
//   message and treat a failed read as the end of the channel.
// - At most maxHandlesPerMessage handles travel with one message; a handle may
//   appear only once in a message and never on the channel it is written to.
// - A channel holds as many messages as the socket buffer has room for (about
//   200 KiB of messages and their overhead); beyond that a write gives
//   ErrShouldWait. SigWritable comes back once the reader has taken most of
//   the queue in (Linux reports a socket writable below a quarter of its
//   buffer), so a writer that waits for it is not woken for every read.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "host/kernel/device_table.h"
#include "host/kernel/waiters.h"

namespace host::kernel {
namespace {

// The most handles that travel with one message.
constexpr size_t maxHandlesPerMessage = 64;

void closeAll(const int* fds, size_t count) {
    for (size_t i = 0; i < count; i++) close(fds[i]);
}

// The end of every channel read: checks that the message (already in the
// reader's byte buffer) and its handles fit, closing the handles and failing
// with ErrBufferTooSmall when not; otherwise stores the handles and returns
// the packed result (bytes in bits 0-31, handles in bits 32-63).
int64_t finishRead(uint64_t length, uint64_t bufLen, bool truncated, int* fds, size_t count,
                   bool handlesTruncated, uint64_t handlesAddr, uint64_t handleCapacity) {
    if (length > bufLen || truncated || handlesTruncated || count > handleCapacity) {
        closeAll(fds, count);
        return ErrBufferTooSmall;
    }
    uint32_t handles[maxHandlesPerMessage];
    for (size_t i = 0; i < count; i++) {
        fds[i] = AboveStdio(fds[i]);
        if (fds[i] < 0) {
            for (size_t j = 0; j < count; j++) {
                if (fds[j] >= 0) close(fds[j]);
            }
            return ErrLimit;
        }
        handles[i] = static_cast<uint32_t>(fds[i]);
    }
    if (count > 0) std::memcpy(reinterpret_cast<void*>(handlesAddr), handles, count * sizeof(uint32_t));
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | length);
}

// Checks the handles attached to a write and returns their descriptors in fds.
int64_t attachedFds(int channelFd, const uint32_t* handles, size_t count, int* fds) {
    for (size_t i = 0; i < count; i++) {
        int fd = HandleFd(handles[i]);
        if (fd < 0) return ErrBadHandle;
        if (fd == channelFd) return ErrInvalidArgs;
        for (size_t j = 0; j < i; j++) {
            if (fds[j] == fd) return ErrInvalidArgs;
        }
        fds[i] = fd;
    }
    return 0;
}

}  // namespace

int64_t ChannelCreate(uint64_t endsAddr) {
    if (endsAddr == 0) return ErrBadAddress;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return FromErrno(errno);
    sv[0] = AboveStdio(sv[0]);
    sv[1] = AboveStdio(sv[1]);
    if (sv[0] < 0 || sv[1] < 0) {
        if (sv[0] >= 0) close(sv[0]);
        if (sv[1] >= 0) close(sv[1]);
        return ErrLimit;
    }
    uint32_t ends[2] = {static_cast<uint32_t>(sv[0]), static_cast<uint32_t>(sv[1])};
    std::memcpy(reinterpret_cast<void*>(endsAddr), ends, sizeof ends);
    return 0;
}

int64_t ChannelWrite(uint64_t channel, uint64_t dataAddr, uint64_t dataLen, uint64_t handlesAddr,
                     uint64_t handleCount) {
    int fd = HandleFd(channel);
    if (fd < 0) return ErrBadHandle;
    if (dataLen == 0 && handleCount == 0) return ErrInvalidArgs;
    if ((dataLen != 0 && dataAddr == 0) || (handleCount != 0 && handlesAddr == 0)) {
        return ErrBadAddress;
    }
    if (handleCount > maxHandlesPerMessage) return ErrLimit;

    iovec iov{reinterpret_cast<void*>(dataAddr), dataLen};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    int fds[maxHandlesPerMessage];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    if (handleCount > 0) {
        int64_t checked =
            attachedFds(fd, reinterpret_cast<const uint32_t*>(handlesAddr), handleCount, fds);
        if (checked < 0) return checked;
        size_t fdBytes = handleCount * sizeof(int);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fdBytes);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fdBytes);
        std::memcpy(CMSG_DATA(c), fds, fdBytes);
    }

    if (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return FromErrno(errno);

    // The receiver owns the attached objects now; the writer's descriptors go.
    for (size_t i = 0; i < handleCount; i++) {
        ForgetDevice(fds[i]);
        CloseEndingWaits(fds[i]);
    }
    return 0;
}

int64_t ChannelRead(uint64_t channel, uint64_t bufAddr, uint64_t bufLen, uint64_t handlesAddr,
                    uint64_t handleCapacity) {
    int fd = HandleFd(channel);
    if (fd < 0) return ErrBadHandle;
    if ((bufLen != 0 && bufAddr == 0) || (handleCapacity != 0 && handlesAddr == 0)) {
        return ErrBadAddress;
    }
    // Room for exactly the capacity: the socket layer installs no more
    // descriptors than fit and drops the rest (MSG_CTRUNC).
    size_t capacity = std::min<uint64_t>(handleCapacity, maxHandlesPerMessage);
    iovec iov{reinterpret_cast<void*>(bufAddr), bufLen};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(maxHandlesPerMessage * sizeof(int))];
    if (capacity > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_LEN(capacity * sizeof(int));
    }

    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) return FromErrno(errno);

    int received[maxHandlesPerMessage];
    size_t count = 0;
    bool tooMany = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t inThis = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < inThis; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (count < maxHandlesPerMessage) {
                received[count++] = got;
            } else {
                close(got);
                tooMany = true;
            }
        }
    }
    if (n == 0 && count == 0 && !tooMany) return ErrPeerClosed;  // end of stream
    return finishRead(static_cast<uint64_t>(n), bufLen, (msg.msg_flags & MSG_TRUNC) != 0, received, count,
                      tooMany, handlesAddr, handleCapacity);
}

}  // namespace host::kernel
