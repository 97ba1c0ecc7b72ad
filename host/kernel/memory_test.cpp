// A memory object's size is fixed: no process holding its descriptor can
// shrink or grow it under another's mapping, and a descriptor whose size
// could still change is not mapped at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "platform/fd.h"

namespace host::kernel {
namespace {

// A memfd a process made by itself, numbered as a handle would be.
platform::Fd ownMemfd(unsigned flags) {
    platform::Fd fd{AboveStdio(memfd_create("handed-over", MFD_CLOEXEC | flags))};
    if (fd.Valid()) EXPECT_EQ(ftruncate(fd.Get(), 4096), 0);
    return fd;
}

off_t sizeOf(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_size;
}

TEST(MemoryObject, ItsSizeCannotChangeAfterCreation) {
    int64_t fd = MemoryCreate(8192);
    ASSERT_GE(fd, 0);
    platform::Fd owned{int(fd)};
    struct Case {
        const char* What;
        int (*Change)(int);
    };
    const Case cases[] = {
        {"shrink", [](int f) { return ftruncate(f, 0); }},
        {"grow", [](int f) { return ftruncate(f, 1 << 20); }},
        {"grow by allocating past the end", [](int f) { return fallocate(f, 0, 0, 1 << 20); }},
        {"add a write seal", [](int f) { return fcntl(f, F_ADD_SEALS, F_SEAL_WRITE); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.Change(int(fd)), -1) << c.What;
        EXPECT_EQ(sizeOf(int(fd)), 8192) << c.What;
    }
    int64_t addr = MemoryMap(uint64_t(fd), 1);
    ASSERT_GT(addr, 0);
    reinterpret_cast<volatile uint8_t*>(addr)[8191] = 1;  // the last page is still there
    EXPECT_EQ(MemoryUnmap(uint64_t(addr)), 0);
}

TEST(MemoryObject, ADescriptorWhoseSizeCouldChangeIsNotMapped) {
    // A process made this memfd on its own and handed it over: it could
    // truncate it after the mapping, so the mapping is refused.
    platform::Fd unsealable = ownMemfd(0);
    ASSERT_TRUE(unsealable.Valid());
    EXPECT_EQ(MemoryMap(uint64_t(unsealable.Get()), 0), ErrWrongType);

    // One that can still be sealed is sealed on the way, and keeps its size.
    platform::Fd sealable = ownMemfd(MFD_ALLOW_SEALING);
    ASSERT_TRUE(sealable.Valid());
    int64_t addr = MemoryMap(uint64_t(sealable.Get()), 0);
    ASSERT_GT(addr, 0);
    EXPECT_EQ(ftruncate(sealable.Get(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(addr)[4095], 0);
    EXPECT_EQ(MemoryUnmap(uint64_t(addr)), 0);
}

TEST(MemoryObject, AnObjectSmallerThanAnnouncedIsNotMapped) {
    int64_t fd = MemoryCreate(4096);
    ASSERT_GE(fd, 0);
    platform::Fd owned{int(fd)};
    EXPECT_EQ(MemoryMap(uint64_t(fd), 0, 8192), ErrBufferTooSmall);
    for (uint64_t told : {uint64_t(0), uint64_t(100), uint64_t(4096)}) {
        int64_t addr = MemoryMap(uint64_t(fd), 0, told);
        ASSERT_GT(addr, 0) << told;
        EXPECT_EQ(MemoryUnmap(uint64_t(addr)), 0);
    }
}

}  // namespace
}  // namespace host::kernel
