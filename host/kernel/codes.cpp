/*
 * Folds Linux error numbers into the smaller set of kernel codes, so several causes share one
 * result.
 */
#include "host/kernel/codes.h"

#include <cerrno>

namespace host::kernel {

int64_t FromErrno(int err) {
    switch (err) {
        case EBADF:
            return ErrBadHandle;
        case ENOTSOCK:
        case ENODEV:
        case EOPNOTSUPP:
        case ESPIPE:
        case EISDIR:
            return ErrWrongType;
        case EACCES:
        case EPERM:
            return ErrAccessDenied;
        case EINVAL:
        case EDESTADDRREQ:
            return ErrInvalidArgs;
        // On Linux EWOULDBLOCK is the same number, so this covers every non-blocking call that
        // found nothing to read or no room.
        case EAGAIN:
            return ErrShouldWait;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED:
            return ErrPeerClosed;
        case ETIMEDOUT:
            return ErrTimedOut;
        case ENOMEM:
        case ENOBUFS:
        case EFBIG:
            return ErrNoMemory;
        case EFAULT:
            return ErrBadAddress;
        case EMSGSIZE:
        case EMFILE:
        case ENFILE:
        case ETOOMANYREFS:
            return ErrLimit;
        case ENOSYS:
            return ErrNotSupported;
        case ECANCELED:
            return ErrCancelled;
        // Anything not listed, even 0, becomes ErrIO, so the result is always negative and cannot
        // pass for success.
        default:
            return ErrIO;
    }
}

}  // namespace host::kernel
