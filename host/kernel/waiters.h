// Waits in progress on this process's descriptors, so that closing a handle
// ends every wait on it, as it does on the kernel itself: Linux leaves a ppoll
// on a descriptor that another thread closes waiting for ever (the open file
// lives on while the poll holds it, so even the channel's peer never sees the
// close).
//
// A waiting thread is woken by a signal of its own (WakeSignal). The thread
// keeps it blocked except inside ppoll, which unblocks it atomically, so a
// wake sent before the thread reaches ppoll is not lost: ppoll ends at once.
#pragma once

#include <poll.h>

#include <cstdint>

namespace host::kernel {

// ppoll on one descriptor for up to timeoutNs nanoseconds (negative: no
// limit), ended early with ErrCancelled when the descriptor is closed through
// CloseEndingWaits. Returns the number of ready descriptors (0 when the time
// ran out) or a kernel error code.
int64_t PollOne(pollfd& p, int64_t timeoutNs);

// Ends every wait on fd with ErrCancelled, then closes fd; returns close's
// result (errno set as close sets it). A wait that starts after this returns
// finds the descriptor closed.
int CloseEndingWaits(int fd);

}  // namespace host::kernel
