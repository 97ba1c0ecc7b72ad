// The raw kernel entry of the Linux stand-in: it defines zem::abi::Entry, which
// the system declares in abi/entry.h and reaches through zem::call only.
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

#include "abi/entry.h"

namespace host::kernel {

// Testing aid: a function that sees every call (number and its six arguments)
// before it is carried out. nullptr removes it. Must not issue kernel calls.
using CallObserver = void (*)(uint64_t number, const uint64_t (&args)[6]);
void SetCallObserver(CallObserver observer);

}  // namespace host::kernel
