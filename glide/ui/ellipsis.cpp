#include "glide/ui/ellipsis.h"

#include <vector>

#include "platform/utf8.h"

namespace ui {

namespace {

constexpr std::string_view ellipsis = "\u2026";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string Ellipsize(glide::Face& f, std::string_view s, std::ptrdiff_t width) {
    if (f.Measure(s) <= width) return std::string(s);
    if (f.Measure(ellipsis) > width) return {};
    // ends[n - 1]: the byte after the first n characters.
    std::vector<size_t> ends;
    for (size_t i = 0; i < s.size();) {
        platform::NextChar(s, i);
        ends.push_back(i);
    }
    auto cut = [&](size_t n) {
        std::string_view kept = s.substr(0, n == 0 ? 0 : ends[n - 1]);
        while (!kept.empty() && isSpace(kept.back())) kept.remove_suffix(1);
        return std::string(kept) + std::string(ellipsis);
    };
    // A longer start is (kerning aside) never narrower, so a binary search
    // finds the longest that fits; whatever it settles on has been measured
    // to fit, and no start at all always does.
    size_t fits = 0, tooWide = ends.size();
    while (fits + 1 < tooWide) {
        const size_t mid = fits + (tooWide - fits) / 2;
        if (f.Measure(cut(mid)) <= width)
            fits = mid;
        else
            tooWide = mid;
    }
    return cut(fits);
}

}  // namespace ui
