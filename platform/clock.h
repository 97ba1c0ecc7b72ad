// The clock: wall time for what people read, monotonic time for deadlines.
//
// Waits and timers take deadlines on the monotonic clock (`MonoTime`, never
// moved by clock changes); records and logs use the wall clock (`Time`).
// Components whose idea of "now" tests replace take a `NowFunc`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct Clock {
    using Wall = std::chrono::system_clock;
    using Mono = std::chrono::steady_clock;
    // The wall clock (UTC).
    static Wall::time_point Now() { return Wall::now(); }
    // The monotonic clock, for deadlines.
    static Mono::time_point Monotonic() { return Mono::now(); }
};

using Time = std::chrono::system_clock::time_point;      // wall time, nanoseconds
using MonoTime = std::chrono::steady_clock::time_point;  // a deadline
using Duration = std::chrono::nanoseconds;

// A deadline that never comes: waits with it wait without a time limit.
inline constexpr MonoTime forever = MonoTime::max();

// The wall clock, now.
inline Time Now() { return Clock::Now(); }
// The monotonic clock, now.
inline MonoTime MonoNow() { return Clock::Monotonic(); }
// The deadline `d` from now (saturating: a huge `d` gives Forever).
MonoTime After(Duration d);

// A replaceable source of wall time; `Clock::Now` is the real one.
using NowFunc = std::function<Time()>;

// RFC 3339 text of a time in UTC: "2026-12-15T11:16:16Z", with the fraction of
// a second when it is not zero, trailing zeros dropped ("...16.25Z").
// The zero Time (Time{}) is written as the year-1 zero time, "0001-01-01T00:00:00Z",
// and that text reads back as Time{}, so zero means "no time" on both sides.
std::string FormatRFC3339(Time t);
// Reads RFC 3339 text: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"
// ('t' and 'z' accepted too; up to 9 fraction digits are kept, more are
// cut). Fails with ErrBadTime naming the text when it is not in that form or
// lies outside the years Time can hold (1678 to 2261), except the zero time.
Result<Time> ParseRFC3339(std::string_view text);

extern const Error ErrBadTime;  // "time: not RFC 3339 text"

}  // namespace platform
