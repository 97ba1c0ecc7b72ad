#include "glide/path_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "glide/errorf.h"

namespace glide {

const platform::Error ErrInvalidNumber = platform::Error::New("glide: invalid number");
const platform::Error ErrPathStart =
    platform::Error::New("glide: path data must start with a command");
const platform::Error ErrAfterClose =
    platform::Error::New("glide: command expected after close");
const platform::Error ErrOutOfRange = platform::Error::New("glide: coordinates out of range");

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSign(char c) { return c == '+' || c == '-'; }

// The end of the number text that starts at `i`: an optional sign, digits
// with at most one dot, then optionally an exponent letter with an optional
// sign and digits.
size_t numberEnd(std::string_view s, size_t i) {
    if (i < s.size() && isSign(s[i])) i++;
    bool dot = false;
    while (i < s.size() && (isDigit(s[i]) || (s[i] == '.' && !dot))) {
        if (s[i] == '.') dot = true;
        i++;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && isSign(s[i])) i++;
        while (i < s.size() && isDigit(s[i])) i++;
    }
    return i;
}

// Whether a well-formed number text without its sign, which lies outside
// the range of float, lies below it (is smaller than 1) rather than above.
bool belowOne(std::string_view text) {
    size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    // The decimal exponent of the first significant digit, plus one.
    int64_t magnitude = 0;
    bool significant = false, afterDot = false;
    for (char c : mantissa) {
        if (c == '.') {
            afterDot = true;
        } else if (!significant && c == '0') {
            if (afterDot) magnitude--;
        } else if (!significant) {
            significant = true;
            if (!afterDot) magnitude++;
        } else if (!afterDot) {
            magnitude++;
        }
    }
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && isSign(digits[0])) digits.remove_prefix(1);
        for (char c : digits) {
            // Saturate: any exponent this large settles the question.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent <= 0;
}

// Decimal text to the nearest float. Numbers too small for float become
// zero; numbers too large for it do not convert.
std::optional<float> convert(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && isSign(text[0])) text.remove_prefix(1);
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        if (!belowOne(text)) return std::nullopt;
        value = 0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

bool NumScanner::SkipSeparators() {
    while (I < S.size() && isSeparator(S[I])) I++;
    return I < S.size();
}

platform::Result<float> NumScanner::number() {
    SkipSeparators();
    size_t start = I;
    I = numberEnd(S, I);
    std::optional<float> value = convert(S.substr(start, I - start));
    if (!value) return platform::Fail(Wrapf(ErrInvalidNumber, "invalid number at offset {}", start));
    return *value;
}

platform::Result<std::vector<float>> parseNumbers(std::string_view s) {
    std::vector<float> numbers;
    NumScanner scan{s};
    while (scan.SkipSeparators()) numbers.push_back(TRY(scan.number()));
    return numbers;
}

namespace {

bool isCommand(char c) {
    switch (c) {
    case 'M': case 'm': case 'L': case 'l': case 'H': case 'h': case 'V': case 'v':
    case 'C': case 'c': case 'S': case 's': case 'Z': case 'z':
        return true;
    default:
        return false;
    }
}

bool isRelative(char command) { return command >= 'a' && command <= 'z'; }

Point operator+(Point a, Point b) { return {a.X + b.X, a.Y + b.Y}; }

bool finite(const Segment& s) {
    return std::ranges::all_of(s.Pts,
                               [](Point p) { return std::isfinite(p.X) && std::isfinite(p.Y); });
}

// The state of one path while its commands are applied in turn.
class PathBuilder {
public:
    explicit PathBuilder(std::string_view d) : scan_{d} {
        // Typical path data spends six to ten bytes on a segment; reserving
        // for that spares most of the copying as the list grows.
        segments_.reserve(d.size() / 8);
    }

    platform::Result<std::vector<Segment>> Run() {
        char previous = 0;
        while (scan_.SkipSeparators()) {
            size_t at = scan_.I;
            char command = scan_.S[at];
            if (isCommand(command)) {
                scan_.I++;
            } else if (previous == 0) {
                return platform::Fail(ErrPathStart);
            } else if (previous == 'Z' || previous == 'z') {
                // A close takes no numbers, so repeating it would never
                // move on through the text.
                return platform::Fail(
                    Wrapf(ErrAfterClose, "command expected after close at offset {}", scan_.I));
            } else {
                command = previous;
            }
            TRY(apply(command));
            if (!finite(segments_.back()))
                return platform::Fail(
                    Wrapf(ErrOutOfRange, "coordinates out of range at offset {}", at));
            // Numbers after a move draw lines from it.
            previous = command == 'M' ? 'L' : command == 'm' ? 'l' : command;
        }
        return std::move(segments_);
    }

private:
    platform::Result<Point> pair(Point base) {
        float x = TRY(scan_.number());
        float y = TRY(scan_.number());
        return base + Point{x, y};
    }

    void add(char op, Point a = {}, Point b = {}, Point c = {}) {
        segments_.push_back(Segment{op, {a, b, c}});
    }

    platform::Status apply(char command) {
        Point base = isRelative(command) ? cur_ : Point{};
        switch (command) {
        case 'M': case 'm':
            cur_ = start_ = TRY(pair(base));
            add('M', cur_);
            curve_ = false;
            break;
        case 'L': case 'l':
            cur_ = TRY(pair(base));
            add('L', cur_);
            curve_ = false;
            break;
        case 'H': case 'h':
            cur_.X = TRY(scan_.number()) + base.X;
            add('L', cur_);
            curve_ = false;
            break;
        case 'V': case 'v':
            cur_.Y = TRY(scan_.number()) + base.Y;
            add('L', cur_);
            curve_ = false;
            break;
        case 'C': case 'c': {
            Point c1 = TRY(pair(base));
            Point c2 = TRY(pair(base));
            Point p = TRY(pair(base));
            curveTo(c1, c2, p);
            break;
        }
        case 'S': case 's': {
            // The first control point mirrors the last curve's second one.
            Point c1 = curve_ ? Point{2 * cur_.X - lastCtrl_.X, 2 * cur_.Y - lastCtrl_.Y} : cur_;
            Point c2 = TRY(pair(base));
            Point p = TRY(pair(base));
            curveTo(c1, c2, p);
            break;
        }
        default:  // 'Z', 'z'
            add('Z');
            cur_ = start_;
            curve_ = false;
            break;
        }
        return platform::Ok();
    }

    void curveTo(Point c1, Point c2, Point p) {
        add('C', c1, c2, p);
        lastCtrl_ = c2;
        cur_ = p;
        curve_ = true;
    }

    NumScanner scan_;
    std::vector<Segment> segments_;
    Point cur_, start_, lastCtrl_;
    bool curve_ = false;
};

}  // namespace

platform::Result<std::vector<Segment>> parsePath(std::string_view d) {
    return PathBuilder(d).Run();
}

}  // namespace glide
