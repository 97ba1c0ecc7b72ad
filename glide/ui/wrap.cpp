#include "glide/ui/wrap.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/utf8.h"

namespace ui {
namespace {

// A width in 1/64 pixel as Face::Advance gives it, rounded up to whole pixels
// as Face::Measure rounds.
std::ptrdiff_t pixels(int64_t advance) {
    return std::ptrdiff_t(std::clamp<int64_t>((advance + 63) >> 6, 0, INT32_MAX));
}

// The first and the last character of a word as the face reads it.
std::pair<char32_t, char32_t> ends(std::string_view word) {
    size_t i = 0;
    const char32_t first = platform::NextChar(word, i);
    char32_t last = first;
    while (i < word.size()) last = platform::NextChar(word, i);
    return {first, last};
}

}  // namespace

std::vector<std::string> WrapWords(glide::Face& f, std::span<const std::string_view> words, std::ptrdiff_t width) {
    std::vector<std::string> lines;
    std::string line;
    int64_t lineAdvance = 0;
    char32_t lineLast = 0;
    const int64_t space = f.Advance(" ");
    for (std::string_view word : words) {
        const int64_t advance = f.Advance(word);
        const auto [first, last] = ends(word);
        if (line.empty()) {
            line = word;
            lineAdvance = advance;
        } else if (const int64_t candidate =
                       lineAdvance + f.Kerning(lineLast, ' ') + space + f.Kerning(' ', first) + advance;
                   pixels(candidate) > width) {
            lines.push_back(std::move(line));
            line = word;
            lineAdvance = advance;
        } else {
            line += ' ';
            line += word;
            lineAdvance = candidate;
        }
        lineLast = last;
    }
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace ui
