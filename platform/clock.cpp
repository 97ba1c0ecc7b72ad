/*
 * Computes saturating monotonic deadlines and converts wall times to and from RFC 3339 text.
 * Formatting splits a time into a calendar day and the nanoseconds within it; parsing checks the
 * fixed positions first, then the optional fraction and the offset, and joins the parts again.
 * Both directions give Time{} its own text, so they must change together.
 */
#include "platform/clock.h"

#include <cstdio>

namespace platform {

const Error ErrBadTime = Error::New("time: not RFC 3339 text");

MonoTime After(Duration d) {
    MonoTime now = MonoNow();
    if (d <= Duration::zero()) return now;
    // Comparing with the room left before forever avoids the overflow that now + d would cause for
    // a huge d.
    if (d >= forever - now) return forever;
    return now + d;
}

namespace {

using namespace std::chrono;

constexpr std::string_view zeroTime = "0001-01-01T00:00:00Z";

void put2(std::string& out, unsigned v) {
    out += char('0' + v / 10);
    out += char('0' + v % 10);
}

// Reads exactly n decimal digits, or gives -1 when the text ends early or holds another character,
// a sign or space included.
int digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::string FormatRFC3339(Time t) {
    // A count of 0 is also the 1970 epoch, so that instant is written as the year-1 text.
    if (t.time_since_epoch().count() == 0) return std::string(zeroTime);
    // floor rounds toward the past, so half a second before the epoch is day 1969-12-31 with a
    // rest of 23:59:59.5, not a negative rest.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto rest = t - day;  // nanoseconds within the day
    auto secs = floor<seconds>(rest);
    int64_t frac = (rest - secs).count();
    hh_mm_ss hms{secs};

    std::string out;
    out.reserve(32);
    int y = int(ymd.year());
    char ybuf[8];
    std::snprintf(ybuf, sizeof ybuf, "%04d", y);
    out += ybuf;
    out += '-';
    put2(out, unsigned(ymd.month()));
    out += '-';
    put2(out, unsigned(ymd.day()));
    out += 'T';
    put2(out, unsigned(hms.hours().count()));
    out += ':';
    put2(out, unsigned(hms.minutes().count()));
    out += ':';
    put2(out, unsigned(hms.seconds().count()));
    if (frac != 0) {
        char f[10];
        std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
        // The loop ends because frac is not zero: 5000 is padded to "000005000" and cut to
        // "000005".
        std::string_view fs(f, 9);
        while (fs.back() == '0') fs.remove_suffix(1);
        out += '.';
        out += fs;
    }
    out += 'Z';
    return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
    auto bad = [&] { return Fail(ErrBadTime.WrapAs(fmt::format("time: not RFC 3339 text: \"{}\"", s))); };
    // YYYY-MM-DDTHH:MM:SS
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
        s[16] != ':')
        return bad();
    int Y = digits(s, 0, 4), M = digits(s, 5, 2), D = digits(s, 8, 2);
    int h = digits(s, 11, 2), m = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (Y < 0 || M < 1 || M > 12 || D < 1 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59)
        return bad();
    year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
    if (!ymd.ok()) return bad();
    size_t i = 19;
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        // The first digit counts 100 ms, so ".25" gives 200000000 + 50000000. After nine digits
        // scale is 0 and further digits add nothing.
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return bad();
    }
    int offset = 0;  // seconds east of UTC
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
        if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return bad();
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return bad();
    }
    if (i != s.size()) return bad();

    // Must stay before the range check, which would refuse year 1.
    if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0)
        return Time{};
    // Time holds nanoseconds in 64 bits: years 1678 to 2261 are safe.
    if (Y < 1678 || Y > 2261) {
        return Fail(ErrBadTime.WrapAs(fmt::format("time: \"{}\" is out of range", s)));
    }
    // Local time minus the offset is UTC: 13:16:16+02:00 becomes 11:16:16.
    sys_seconds whole = sys_days{ymd} + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
    return Time{duration_cast<Time::duration>(whole.time_since_epoch()) + nanoseconds(nanos)};
}

}  // namespace platform
