/*
 * Tests that errors are compared by identity or by domain and code, never by text, and that
 * wrapping keeps that identity. The small functions `half`, `quarter` and `check` chain results so
 * that a failure at the bottom can be followed through `TRY` to the top.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

const Error ErrFixed = Error::New("pkg: fixed");
const Error ErrOther = Error::New("pkg: fixed");  // same text, other identity
// Only the address of this variable serves as the error domain; its value plays no part.
const int domain = 0;

TEST(Error, IdentityNotText) {
    EXPECT_TRUE(ErrFixed.Is(ErrFixed));
    EXPECT_FALSE(ErrFixed.Is(ErrOther));
    EXPECT_FALSE(ErrFixed == ErrOther);
}

TEST(Error, WrappingKeepsIdentityAndBuildsMessage) {
    Error wrapped = ErrFixed.Wrap("checking for apps").Wrap("start");
    EXPECT_EQ(wrapped.Message(), "start: checking for apps: pkg: fixed");
    EXPECT_TRUE(Is(wrapped, ErrFixed));
    EXPECT_FALSE(Is(wrapped, ErrOther));
    // `Is` follows causes inwards only, so the inner error is not recognised as its own wrapper.
    EXPECT_FALSE(Is(ErrFixed, wrapped));
    Error custom = ErrFixed.WrapAs("pkg: fixed (while reading)");
    EXPECT_TRUE(custom.Is(ErrFixed));
    EXPECT_EQ(fmt::format("{}", custom), "pkg: fixed (while reading)");
}

TEST(Error, CodedErrorsCompareByDomainAndCode) {
    Error a = Error::Coded(&domain, -5, "should wait");
    Error b = Error::Coded(&domain, -5, "should wait");
    Error c = Error::Coded(&domain, -6, "peer closed");
    EXPECT_TRUE(a.Is(b));
    EXPECT_FALSE(a.Is(c));
    int64_t code = 0;
    EXPECT_TRUE(b.Wrap("reading").CodeIn(&domain, code));
    EXPECT_EQ(code, -5);
    EXPECT_FALSE(ErrFixed.CodeIn(&domain, code));
}

Result<int> half(int n) {
    if (n % 2 != 0) return Fail(ErrFixed.Wrap(fmt::format("halving {}", n)));
    return n / 2;
}

Result<int> quarter(int n) {
    int h = TRY(half(n));
    // For 6 the first halving gives 3 and the second fails, which is why the expected message
    // names 3 and not 6.
    return TRY(half(h));
}

Status check(int n) {
    TRY(quarter(n));
    return Ok();
}

TEST(Result, TryPassesErrorsUp) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "halving 3: pkg: fixed");
    EXPECT_TRUE(r.error().Is(ErrFixed));
    EXPECT_TRUE(check(4));
    // 2 halves to 1, which is odd, so the second halving fails; 4 goes through 2 to 1 and
    // succeeds.
    EXPECT_FALSE(check(2));
}

}  // namespace
}  // namespace platform
