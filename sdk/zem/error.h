// Kernel errors as platform::Error values.
//
// A kernel call fails with a negative code. The SDK turns it into a coded
// error of the kernel's domain, so two errors with the same code are the same
// error wherever they were made, and a wrapped kernel error is still
// recognised: err.Is(zem::ErrShouldWait).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.h"

namespace zem {

using Error = platform::Error;

extern const Error ErrBadHandle;       // -1 "bad handle"
extern const Error ErrWrongType;       // -2 "wrong object type"
extern const Error ErrAccessDenied;    // -3 "access denied"
extern const Error ErrInvalidArgs;     // -4 "invalid arguments"
extern const Error ErrShouldWait;      // -5 "should wait"
extern const Error ErrPeerClosed;      // -6 "peer closed"
extern const Error ErrTimedOut;        // -7 "timed out"
extern const Error ErrNoMemory;        // -8 "out of memory"
extern const Error ErrBufferTooSmall;  // -9 "buffer too small"
extern const Error ErrNotSupported;    // -10 "not supported"
extern const Error ErrCancelled;       // -11 "cancelled"
extern const Error ErrBadAddress;      // -12 "bad address"
extern const Error ErrLimit;           // -13 "limit exceeded"
extern const Error ErrIO;              // -14 "input/output error"

// The error for a kernel code; codes outside the table read "zem error %d".
Error FromCode(int64_t code);

// The kernel code of err, or of the kernel error it wraps; none when err is
// not a kernel error.
std::optional<int64_t> Code(const Error& err);

}  // namespace zem
