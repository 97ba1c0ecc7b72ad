/*
 * Maps errno values, and errors that carry one, to the status numbers of the file protocol.
 */
#include "host/files/status.h"

#include <cerrno>

#include "sdk/files/posix_error.h"
#include "sdk/files/protocol.h"

namespace host::files {

uint32_t StatusForErrno(int err) {
    using namespace ::files;
    switch (err) {
    case 0: return OK;
    case ENOENT: return ErrNotExist;
    case EEXIST: return ErrExist;
    case ENOTDIR: return ErrNotDir;
    case EISDIR: return ErrIsDir;
    case ENOTEMPTY: return ErrNotEmpty;
    // Limits of every kind share one status: disk, quota, file size and open descriptors.
    // Session::open gives the same one at its own limit.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMFILE:
    case ENFILE: return ErrNoSpace;
    case EINVAL:
    case ENAMETOOLONG:
    // EXDEV comes from a rename between two file systems.
    case EXDEV: return ErrInvalid;
    case EBADF: return ErrBadHandle;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EROFS:
    case EBUSY: return ErrPermission;
    default: return ErrIO;
    }
}

uint32_t StatusFor(const platform::Error& err) {
    if (auto n = ::files::ErrnoOf(err)) return StatusForErrno(*n);
    return ::files::ErrIO;
}

}  // namespace host::files
