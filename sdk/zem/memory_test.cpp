/*
 * Exercises memory objects through the kernel: sharing between mappings, the rules for unmapping,
 * and sizes or handles that are refused. Some tests compare the number of open descriptors before
 * and after to show that nothing stays open, and one counts kernel calls through an observer.
 */
#include "sdk/zem/memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/kernel/entry.h"
#include "host/kernel/testing/open_fds.h"
#include "sdk/zem/channel.h"

namespace zem {
namespace {

using host::kernel::testing::OpenDescriptors;

int callsSeen = 0;
void countCall(uint64_t, const uint64_t (&)[6]) { callsSeen++; }

TEST(Memory, TwoMappingsShareTheObjectAndOutliveTheHandle) {
    int start = OpenDescriptors();
    auto h = CreateMemory(8192);
    ASSERT_TRUE(h) << h.error().Message();
    auto writable = Mapping::Map(*h, 8192, true);
    auto readable = Mapping::Map(*h, 8192, false);
    ASSERT_TRUE(writable && readable);
    ASSERT_TRUE(Close(*h));  // the mappings keep the object alive

    std::memcpy(writable->data() + 8000, "shared", 6);
    EXPECT_EQ(std::memcmp(readable->data() + 8000, "shared", 6), 0);
    EXPECT_EQ(readable->data()[0], 0) << "a new object is zero-filled";

    // Unmap empties the view before it calls the kernel, so the size reads 0 and the destructor
    // does not unmap again. readable is still mapped at the count below, so a mapping must not
    // hold a descriptor.
    EXPECT_TRUE(writable->Unmap());
    EXPECT_EQ(writable->size(), 0u);
    EXPECT_EQ(OpenDescriptors(), start);
}

TEST(Memory, UnmapOnlyWhatWasMappedAndOnlyOnce) {
    auto h = CreateMemory(4096);
    ASSERT_TRUE(h);
    OwnedHandle mem(*h);
    auto view = MapMemory(mem.Get(), 4096, true);
    ASSERT_TRUE(view);
    // An address 16 bytes into the mapping does not start one. The refusal must leave the mapping
    // whole, as the successful unmap after it shows.
    auto inside = UnmapMemory(view->subspan(16));
    ASSERT_FALSE(inside);
    EXPECT_TRUE(inside.error().Is(ErrInvalidArgs));
    EXPECT_TRUE(UnmapMemory(*view));
    // view still holds the old address, because UnmapMemory works on a copy of the span.
    auto again = UnmapMemory(*view);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrInvalidArgs));
}

TEST(Memory, RefusedWithoutAKernelCall) {
    auto h = CreateMemory(4096);
    ASSERT_TRUE(h);
    OwnedHandle mem(*h);
    // Set to zero after CreateMemory, whose call must not count; the observer is removed before
    // mem closes its handle.
    callsSeen = 0;
    host::kernel::SetCallObserver(countCall);
    auto empty = UnmapMemory({});
    auto zero = MapMemory(mem.Get(), 0, true);
    auto negative = MapMemory(mem.Get(), -1, true);
    host::kernel::SetCallObserver(nullptr);
    EXPECT_EQ(callsSeen, 0);
    for (const Error& e : {empty.error(), zero.error(), negative.error()}) {
        EXPECT_TRUE(e.Is(ErrInvalidArgs));
        EXPECT_EQ(e.Message(), "invalid arguments");
    }
}

TEST(Memory, BadObjects) {
    int start = OpenDescriptors();
    auto ends = NewChannel();
    ASSERT_TRUE(ends);
    OwnedHandle a(ends->first), b(ends->second);
    auto channel = MapMemory(a.Get(), 4096, false);
    ASSERT_FALSE(channel);
    EXPECT_TRUE(channel.error().Is(ErrWrongType));
    auto none = MapMemory(noHandle, 4096, false);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrBadHandle));
    auto empty = CreateMemory(0);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Is(ErrInvalidArgs));
    // 2^62 bytes is a valid size that cannot be provided, so the error differs from that of size
    // 0.
    auto huge = CreateMemory(uint64_t{1} << 62);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().Is(ErrNoMemory)) << huge.error().Message();
    // Closed by hand, since the owners' destructors would run only after the count.
    a.Reset();
    b.Reset();
    EXPECT_EQ(OpenDescriptors(), start);
}

}  // namespace
}  // namespace zem
