// Descriptor helpers shared by the calls: which numbers may name a kernel
// object, and keeping new descriptors clear of standard I/O.
#pragma once

#include <cstdint>

namespace host::kernel {

// Descriptors 0, 1 and 2 are the process's standard I/O, never kernel objects:
// a stray handle 0 must not close standard input.
inline constexpr int firstHandle = 3;

// The descriptor a handle word names, or -1 when the word cannot name one.
int HandleFd(uint64_t handle);

// A descriptor that a call just created, moved above standard I/O if it landed
// there (which happens only when the process closed one of 0, 1, 2). Returns
// -1 (and closes fd) when no descriptor is left.
int AboveStdio(int fd);

// Whether fd is an open descriptor of this process.
bool IsOpen(int fd);

}  // namespace host::kernel
