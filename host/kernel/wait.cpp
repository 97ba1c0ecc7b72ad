// Waits: ppoll on one descriptor, ended by closing it (waiters.h).
#include <poll.h>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "host/kernel/device.h"
#include "host/kernel/waiters.h"

namespace host::kernel {
namespace {

// Translates a mask of signal bits into poll events, waits on the handle's descriptor through
// PollOne, and returns either the signals that ended the wait or an error code.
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
    // ppoll reports POLLHUP and POLLERR even when not requested, so a caller waiting with 1 can
    // get 5: data still to read and the peer gone.
    if (revents & (POLLHUP | POLLRDHUP | POLLERR)) signals |= SigPeerClosed;
    return signals;
}

}  // namespace

int64_t ObjectWait(uint64_t handle, uint64_t signals, uint64_t timeoutWord) {
    int fd = HandleFd(handle);
    if (fd < 0) return ErrBadHandle;
    WakeHeldWriters();
    // Any negative limit (-1 by convention) means no limit.
    pollfd p{fd, eventsFor(signals), 0};
    int64_t n = PollOne(p, static_cast<int64_t>(timeoutWord));
    if (n < 0) return n;
    if (n == 0) return ErrTimedOut;
    // A descriptor that is not open counts as ready, so n is 1 here; signalsOf would drop POLLNVAL
    // and return 0.
    if (p.revents & POLLNVAL) return ErrBadHandle;
    return signalsOf(p.revents);
}

}  // namespace host::kernel
