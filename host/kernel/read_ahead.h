// Read-ahead of channel messages during waits.
//
// Every system call is expensive on the machines this runs on, and the most
// common wait is the one inside a blocking read: wait for readable or peer
// closed (mask 5) without a time limit, then read. For that wait the stand-in
// does what a kernel with its own message queues gets for free: it blocks in
// the socket read itself and keeps the message it took, and the next read of
// that channel, from any task of the process, is served from there without a
// system call. One blocking read replaces a ppoll and a read.
//
// Rules that keep this invisible:
// - A held message is the channel's next message: reads and waits for
//   readable see it before anything still queued in the socket.
// - Closing a handle, or attaching it to a message, drops what is held for it
//   (closing the handles that came with it, as closing a channel with queued
//   messages would), and a wait in progress on that handle ends with
//   ErrCancelled when its read completes, discarding what it read.
// - Only sockets that block are read this way; others (network devices,
//   non-blocking descriptors, other objects) are waited for with ppoll.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::kernel {

// How the read-ahead wait ended: a signal set (> 0), a kernel error (< 0), or
// NotReadAhead when the descriptor cannot be read ahead and ppoll must wait.
inline constexpr int64_t NotReadAhead = 0;
int64_t WaitByReading(int fd);

// Whether a message is held for fd (a wait for readable ends at once).
bool HoldsMessage(int fd);

// Delivers the message held for fd, if any, into the reader's buffers: true
// with the read's result in `result`, false when nothing is held.
bool ReadHeld(int fd, uint64_t bufAddr, uint64_t bufLen, uint64_t handlesAddr, uint64_t handleCapacity,
              int64_t& result);

// Before fd is closed or given away.
void ForgetChannel(int fd);

// The end of every channel read: checks that the message (already in the
// reader's byte buffer) and its handles fit, closing the handles and failing
// with ErrBufferTooSmall when not; otherwise stores the handles and returns
// the packed result (bytes in bits 0-31, handles in bits 32-63).
int64_t FinishRead(uint64_t length, uint64_t bufLen, bool truncated, int* fds, size_t count,
                   bool handlesTruncated, uint64_t handlesAddr, uint64_t handleCapacity);

// The most handles that travel with one message.
inline constexpr size_t MaxHandlesPerMessage = 64;

}  // namespace host::kernel
