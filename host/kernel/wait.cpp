// Waits: ppoll on one descriptor.
#include <poll.h>
#include <time.h>

#include <cerrno>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "host/kernel/read_ahead.h"

namespace host::kernel {
namespace {

constexpr uint64_t SigReadable = 1;
constexpr uint64_t SigWritable = 2;
constexpr uint64_t SigPeerClosed = 4;

short eventsFor(uint64_t signals) {
    short events = 0;
    if (signals & SigReadable) events |= POLLIN;
    if (signals & SigWritable) events |= POLLOUT;
    if (signals & SigPeerClosed) events |= POLLRDHUP;
    return events;
}

int64_t signalsOf(short revents) {
    int64_t signals = 0;
    if (revents & POLLIN) signals |= SigReadable;
    if (revents & POLLOUT) signals |= SigWritable;
    if (revents & (POLLHUP | POLLRDHUP | POLLERR)) signals |= SigPeerClosed;
    return signals;
}

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t ObjectWait(uint64_t handle, uint64_t signals, uint64_t timeoutWord) {
    int fd = HandleFd(handle);
    if (fd < 0) return ErrBadHandle;
    // Any negative limit (-1 by convention) means no limit.
    const int64_t timeout = static_cast<int64_t>(timeoutWord);
    if ((signals & SigReadable) && HoldsMessage(fd)) return SigReadable;
    // The wait of a blocking read: read ahead instead (read_ahead.h).
    if (timeout < 0 && signals == (SigReadable | SigPeerClosed)) {
        int64_t r = WaitByReading(fd);
        if (r != NotReadAhead) return r;
    }
    const int64_t deadline = timeout < 0 ? 0 : monotonicNs() + timeout;

    pollfd p{fd, eventsFor(signals), 0};
    for (;;) {
        timespec limit;
        timespec* limitPtr = nullptr;
        if (timeout >= 0) {
            int64_t left = deadline - monotonicNs();
            if (left < 0) left = 0;
            limit = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            limitPtr = &limit;
        }
        int n = ppoll(&p, 1, limitPtr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FromErrno(errno);
        }
        if (n == 0) return ErrTimedOut;
        if (p.revents & POLLNVAL) return ErrBadHandle;
        return signalsOf(p.revents);
    }
}

}  // namespace host::kernel
