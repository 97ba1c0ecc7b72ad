// The kernel's result codes as the Linux stand-in produces them, and the one
// mapping from Linux error numbers to them.
#pragma once

#include <cstdint>

namespace host::kernel {

inline constexpr int64_t ErrBadHandle = -1;
inline constexpr int64_t ErrWrongType = -2;
inline constexpr int64_t ErrAccessDenied = -3;
inline constexpr int64_t ErrInvalidArgs = -4;
inline constexpr int64_t ErrShouldWait = -5;
inline constexpr int64_t ErrPeerClosed = -6;
inline constexpr int64_t ErrTimedOut = -7;
inline constexpr int64_t ErrNoMemory = -8;
inline constexpr int64_t ErrBufferTooSmall = -9;
inline constexpr int64_t ErrNotSupported = -10;
inline constexpr int64_t ErrCancelled = -11;
inline constexpr int64_t ErrBadAddress = -12;
inline constexpr int64_t ErrLimit = -13;
inline constexpr int64_t ErrIO = -14;

// The kernel code for a Linux errno value left by a failed system call.
int64_t FromErrno(int err);

}  // namespace host::kernel
