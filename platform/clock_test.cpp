/*
 * Checks the clock functions and the RFC 3339 conversions. Expected times come from at(), which
 * builds them with std::chrono and not with the code under test. Formatting and parsing are first
 * compared with fixed text, then run against each other, and last the parser is given text it must
 * refuse.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Time at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
    return Time{sys_days{year(y) / month(m) / day(d)} + hours(hh) + minutes(mm) + seconds(ss) +
                nanoseconds(ns)};
}

TEST(Clock, NowAndMonotonic) {
    Time a = Now();
    MonoTime m = MonoNow();
    EXPECT_GT(a.time_since_epoch(), Time::duration::zero());
    // Equality is allowed because two readings of the steady clock may fall on the same tick.
    EXPECT_LE(m, MonoNow());
    // A negative wait is clamped to the current time, and a later reading cannot be smaller.
    MonoTime past = After(-1s);
    EXPECT_LE(past, MonoNow());
    EXPECT_EQ(After(Duration::max()), forever);
    NowFunc f = Clock::Now;
    EXPECT_GE(f(), a);
}

TEST(RFC3339, Format) {
    EXPECT_EQ(FormatRFC3339(at(2026, 12, 15, 11, 16, 16)), "2026-12-15T11:16:16Z");
    EXPECT_EQ(FormatRFC3339(at(2026, 12, 15, 11, 16, 16, 250000000)), "2026-12-15T11:16:16.25Z");
    EXPECT_EQ(FormatRFC3339(at(2026, 1, 2, 3, 4, 5, 1)), "2026-01-02T03:04:05.000000001Z");
    EXPECT_EQ(FormatRFC3339(at(1970, 1, 1, 0, 0, 0, 5000)), "1970-01-01T00:00:00.000005Z");
    // The count here is -500000000 ns, so this fails if the day or second is rounded toward zero.
    EXPECT_EQ(FormatRFC3339(at(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59.5Z");
    EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, Parse) {
    EXPECT_EQ(ParseRFC3339("2026-12-15T11:16:16Z").value(), at(2026, 12, 15, 11, 16, 16));
    EXPECT_EQ(ParseRFC3339("2026-12-15t11:16:16z").value(), at(2026, 12, 15, 11, 16, 16));
    EXPECT_EQ(ParseRFC3339("2026-12-15T11:16:16.25Z").value(), at(2026, 12, 15, 11, 16, 16, 250000000));
    EXPECT_EQ(ParseRFC3339("2026-12-15T13:16:16+02:00").value(), at(2026, 12, 15, 11, 16, 16));
    // An offset of -04:30 is behind UTC, so 06:46:16.5 gains four and a half hours.
    EXPECT_EQ(ParseRFC3339("2026-12-15T06:46:16.5-04:30").value(), at(2026, 12, 15, 11, 16, 16, 500000000));
    EXPECT_EQ(ParseRFC3339("2026-12-15T11:16:16.1234567891Z").value(),
              at(2026, 12, 15, 11, 16, 16, 123456789));  // digits past nanoseconds are cut
    EXPECT_EQ(ParseRFC3339("2024-02-29T00:00:00Z").value(), at(2024, 2, 29, 0, 0, 0));
    EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").value(), Time{});
}

TEST(RFC3339, RoundTrip) {
    // Covers no fraction, all nine digits on a leap day, a fraction shortened to ".000001", and
    // the zero time.
    for (Time t : {at(2026, 12, 15, 11, 16, 16), at(2000, 2, 29, 23, 59, 59, 999999999),
                   at(1999, 12, 31, 0, 0, 0, 1000), Time{}}) {
        EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)).value(), t) << FormatRFC3339(t);
    }
}

TEST(RFC3339, Rejects) {
    for (std::string_view bad : {
             "", "2026-12-15", "2026-12-15T11:16:16", "2026-12-15 11:16:16Z", "2026-13-15T11:16:16Z",
             "2026-02-30T11:16:16Z", "2026-12-15T24:00:00Z", "2026-12-15T11:60:00Z",
             "2026-12-15T11:16:60Z", "2026-12-15T11:16:16.Z", "2026-12-15T11:16:16+0200",
             "2026-12-15T11:16:16+02:00x", "2026-12-15T11:16:16ZZ", "20x6-12-15T11:16:16Z",
             "2026-12-15T11:16:16+24:00", "1000-01-01T00:00:00Z", "9999-01-01T00:00:00Z",
         }) {
        auto r = ParseRFC3339(bad);
        EXPECT_FALSE(r) << bad;
        // Keeps error() from being called on a result that holds a value when a text is wrongly
        // accepted.
        if (!r) {
            EXPECT_TRUE(r.error().Is(ErrBadTime));
        }
    }
    EXPECT_EQ(ParseRFC3339("2026-12-15").error().Message(), "time: not RFC 3339 text: \"2026-12-15\"");
}

}  // namespace
}  // namespace platform
