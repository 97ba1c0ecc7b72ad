/*
 * Checks how codes map to errors and back, how wrapped errors are recognised, and how call turns
 * arguments into kernel words and the kernel's answer into a value or an error. For the call tests
 * an observer copies what reaches the kernel entry into one shared record, which the fixture
 * clears before each test.
 */
#include "sdk/zem/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "abi/calls.h"
#include "host/kernel/entry.h"
#include "sdk/zem/call.h"
#include "sdk/zem/handle.h"

namespace zem {
namespace {

TEST(Error, TextsOfEveryCode) {
    struct Case {
        int64_t Code;
        const Error* Named;
        const char* Text;
    };
    // The last three rows lie outside the table on both sides, so they have no named constant and
    // expect the number in the text.
    const Case cases[] = {
        {-1, &ErrBadHandle, "bad handle"},
        {-2, &ErrWrongType, "wrong object type"},
        {-3, &ErrAccessDenied, "access denied"},
        {-4, &ErrInvalidArgs, "invalid arguments"},
        {-5, &ErrShouldWait, "should wait"},
        {-6, &ErrPeerClosed, "peer closed"},
        {-7, &ErrTimedOut, "timed out"},
        {-8, &ErrNoMemory, "out of memory"},
        {-9, &ErrBufferTooSmall, "buffer too small"},
        {-10, &ErrNotSupported, "not supported"},
        {-11, &ErrCancelled, "cancelled"},
        {-12, &ErrBadAddress, "bad address"},
        {-13, &ErrLimit, "limit exceeded"},
        {-14, &ErrIO, "input/output error"},
        {-15, nullptr, "zem error -15"},
        {3, nullptr, "zem error 3"},
        {0, nullptr, "zem error 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        Error e = FromCode(c.Code);
        EXPECT_EQ(e.Message(), c.Text);
        EXPECT_EQ(Code(e), c.Code);
        if (c.Named != nullptr) {
            EXPECT_EQ(c.Named->Message(), c.Text);
            EXPECT_TRUE(e.Is(*c.Named));
            EXPECT_EQ(Code(*c.Named), c.Code);
        }
    }
}

TEST(Error, ComparedByCodeThroughWrapping) {
    // Each Wrap puts its text in front, so the last one, "client", leads the message while code -5
    // stays reachable underneath.
    Error wrapped = FromCode(-5).Wrap("reading requests").Wrap("client");
    EXPECT_TRUE(wrapped.Is(ErrShouldWait));
    EXPECT_FALSE(wrapped.Is(ErrPeerClosed));
    EXPECT_EQ(Code(wrapped), -5);
    EXPECT_EQ(wrapped.Message(), "client: reading requests: should wait");
    // Codes without a named constant still compare by number, although each FromCode(-15) builds
    // its own error.
    EXPECT_TRUE(FromCode(-15).Is(FromCode(-15)));
    EXPECT_FALSE(FromCode(-15).Is(FromCode(-16)));
    // Another error space with the same text is not a kernel error.
    EXPECT_FALSE(platform::Error::New("should wait").Is(ErrShouldWait));
    EXPECT_EQ(Code(platform::Error::New("should wait")), std::nullopt);
}

// What the kernel entry saw of the last call.
struct SeenCall {
    uint64_t Number = 0;
    uint64_t Args[6] = {};
    int Count = 0;
};
SeenCall seen;

void remember(uint64_t number, const uint64_t (&args)[6]) {
    seen.Number = number;
    std::copy(args, args + 6, seen.Args);
    seen.Count++;
}

class CallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the observer goes in, so Count covers only the calls of this test.
        seen = {};
        host::kernel::SetCallObserver(remember);
    }
    void TearDown() override { host::kernel::SetCallObserver(nullptr); }
};

TEST_F(CallTest, PassesAtMostSixWordsAndZeroFillsTheRest) {
    // Eight arguments meet six words: 7 and 8 must be dropped, and the call must still reach the
    // kernel once.
    auto r = call(abi::SysDebugWrite, 1, 2, 3, 4, 5, 6, 7, 8);
    ASSERT_EQ(seen.Count, 1);
    EXPECT_EQ(seen.Number, abi::SysDebugWrite);
    EXPECT_EQ(std::vector<uint64_t>(seen.Args, seen.Args + 6), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotSupported));

    // A negative 32-bit argument must be sign-extended: -1 arrives as 64 one bits, not as
    // 0xffffffff. The four words not given must read 0 instead of leftovers.
    int32_t minusOne = -1;
    (void)call(abi::SysPower, minusOne, uint8_t{7});
    EXPECT_EQ(seen.Number, abi::SysPower);
    EXPECT_EQ(std::vector<uint64_t>(seen.Args, seen.Args + 6),
              (std::vector<uint64_t>{~uint64_t{0}, 7, 0, 0, 0, 0}));
}

TEST_F(CallTest, ResultIsTheKernelsValueOrItsError) {
    Handle slots[64];
    auto n = call(abi::SysStartupHandles, slots, 64);
    ASSERT_TRUE(n) << n.error().Message();
    // Zero is a valid answer, for a process started without handles.
    EXPECT_GE(*n, 0);
    auto bad = call(abi::SysHandleClose, 0);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrBadHandle));
}

}  // namespace
}  // namespace zem
