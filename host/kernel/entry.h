// The raw kernel entry of the Linux stand-in: the one thing from host/ that the
// system's own code may use (through zem::call only).
//
// What a kernel object is on Linux:
// - a handle is a file descriptor above standard I/O (0, 1 and 2 never name a
//   kernel object), always close-on-exec;
// - a channel is one end of an AF_UNIX SOCK_SEQPACKET socket pair: whole
//   messages in order, attached handles travel as SCM_RIGHTS, the peer's close
//   is a hang-up;
// - a memory object is a memfd; a mapping is a shared mmap of the whole object;
// - a network device is a descriptor carrying one Ethernet frame per read or
//   write (a TAP descriptor, or a SOCK_SEQPACKET socket to a wire process),
//   with its hardware address, MTU and kind recorded beside it (device.h).
//
// Reads and writes never block; only waits do (ppoll; closing a handle ends
// the waits on it: waiters.h).
#pragma once

#include <cstdint>

namespace host::kernel {

// Issues kernel call `number` with six word arguments and returns its result:
// negative values are the kernel's error codes (codes.h). Calls the stand-in
// does not implement return ErrNotSupported.
int64_t Entry(uint64_t number, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
              uint64_t a5);

// Testing aid: a function that sees every call (number and its six arguments)
// before it is carried out. nullptr removes it. Must not issue kernel calls.
using CallObserver = void (*)(uint64_t number, const uint64_t (&args)[6]);
void SetCallObserver(CallObserver observer);

}  // namespace host::kernel
