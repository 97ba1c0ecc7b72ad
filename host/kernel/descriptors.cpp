/*
 * Checks handle words and moves descriptors so that both stay at firstHandle or above.
 */
#include "host/kernel/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace host::kernel {

int HandleFd(uint64_t handle) {
    // Without the upper bound the cast could wrap: 4294967299 would become descriptor 3.
    if (handle < firstHandle || handle > INT_MAX) return -1;
    return static_cast<int>(handle);
}

int AboveStdio(int fd) {
    if (fd < 0 || fd >= firstHandle) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, firstHandle);
    close(fd);
    return moved;
}

bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

}  // namespace host::kernel
