// Memory objects (memfds) and their mappings. A mapping always covers the
// whole object; the process remembers each mapping's length so that unmapping
// needs only the address.
//
// A memory object's size is fixed once it is created: the memfd is sealed
// against shrinking and growing. Any process holding the descriptor could
// otherwise truncate it under another's mapping, and the other's next read
// of those pages would end it with SIGBUS. A descriptor that is not sealed so
// (one a process made on its own and handed over) is refused by MemoryMap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace host::kernel {
namespace {

class MappingTable {
public:
    void Add(uintptr_t addr, size_t length) {
        std::lock_guard lock(mu_);
        lengths_[addr] = length;
    }
    // The length of the mapping at addr, removed from the table; 0 if none.
    size_t Take(uintptr_t addr) {
        std::lock_guard lock(mu_);
        auto it = lengths_.find(addr);
        if (it == lengths_.end()) return 0;
        size_t length = it->second;
        lengths_.erase(it);
        return length;
    }

private:
    std::mutex mu_;
    std::unordered_map<uintptr_t, size_t> lengths_;
};

MappingTable& mappings() {
    static MappingTable t;
    return t;
}

// Memory objects may hold executables (apps travel to the spawner that way),
// so they are created executable where the kernel distinguishes.
int newMemfd() {
    static std::atomic<bool> execFlagKnown{true};
    if (execFlagKnown.load(std::memory_order_relaxed)) {
        int fd = memfd_create("zem-memory", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
        if (fd >= 0 || errno != EINVAL) return fd;
        execFlagKnown.store(false, std::memory_order_relaxed);
    }
    return memfd_create("zem-memory", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// The seals that fix a memory object's size; F_SEAL_SEAL keeps anyone from
// adding a write seal that would fail the owner's writable mappings.
constexpr int sizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// Whether fd's size can no longer change. A sealable descriptor not yet
// sealed is sealed here; one that cannot be sealed does not qualify.
bool sizeFixed(int fd) {
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) return false;
    if ((seals & sizeSeals) == sizeSeals) return true;
    return fcntl(fd, F_ADD_SEALS, sizeSeals | F_SEAL_SEAL) == 0;
}

// No object may be larger than the machine's memory: Linux would accept a
// sparse file of any size and fail only when the pages are touched.
uint64_t physicalMemory() {
    static const uint64_t bytes = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) return uint64_t{1} << 40;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }();
    return bytes;
}

}  // namespace

int64_t MemoryCreate(uint64_t size) {
    if (size == 0) return ErrInvalidArgs;
    if (size > physicalMemory()) return ErrNoMemory;
    int fd = newMemfd();
    if (fd < 0) return FromErrno(errno);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int err = errno;
        close(fd);
        return err == EINVAL || err == EFBIG ? ErrNoMemory : FromErrno(err);
    }
    if (fcntl(fd, F_ADD_SEALS, sizeSeals | F_SEAL_SEAL) != 0) {
        int err = errno;
        close(fd);
        return FromErrno(err);
    }
    fd = AboveStdio(fd);
    if (fd < 0) return ErrLimit;
    return fd;
}

int64_t MemoryMap(uint64_t memory, uint64_t writable, uint64_t size) {
    int fd = HandleFd(memory);
    if (fd < 0) return ErrBadHandle;
    // The size is read only once it can no longer change.
    if (!sizeFixed(fd)) return ErrWrongType;
    struct stat st;
    if (fstat(fd, &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ErrWrongType;
    if (st.st_size <= 0) return ErrInvalidArgs;
    if (size > static_cast<uint64_t>(st.st_size)) return ErrBufferTooSmall;
    size_t length = static_cast<size_t>(st.st_size);
    int prot = PROT_READ | (writable != 0 ? PROT_WRITE : 0);
    void* addr = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return FromErrno(errno);
    mappings().Add(reinterpret_cast<uintptr_t>(addr), length);
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(addr));
}

int64_t MemoryUnmap(uint64_t addr) {
    size_t length = mappings().Take(static_cast<uintptr_t>(addr));
    if (length == 0) return ErrInvalidArgs;
    if (munmap(reinterpret_cast<void*>(addr), length) != 0) return FromErrno(errno);
    return 0;
}

}  // namespace host::kernel
