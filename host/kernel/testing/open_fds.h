// Test helper: how many descriptors the process holds, to show that no
// operation leaks one.
#pragma once

#include <dirent.h>

namespace host::kernel::testing {

// The number of entries of /proc/self/fd, not counting the one that listing
// the folder opens.
inline int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) n++;
    closedir(dir);
    return n - 3;  // ".", ".." and the folder's own descriptor
}

}  // namespace host::kernel::testing
