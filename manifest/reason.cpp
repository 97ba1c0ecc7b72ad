#include "manifest/reason.h"

#include <algorithm>
#include <cstdint>

namespace manifest {

namespace {

// The length of the white-space character at the start of `s`, or 0. White
// space is the ASCII set (tab, line feed, vertical tab, form feed, carriage
// return, space) and the Unicode space and line characters: U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
size_t spaceLength(std::string_view s) {
    auto b = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
    uint8_t c = b(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80) {  // U+2000-200A, 2028, 2029, 202F
        uint8_t t = b(2);
        if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

bool continuationByte(char c) { return (uint8_t(c) & 0xC0) == 0x80; }

}  // namespace

std::string CleanReason(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), MaxReason + 1));
    bool pendingSpace = false;
    size_t i = 0;
    while (i < text.size()) {
        if (size_t n = spaceLength(text.substr(i))) {
            pendingSpace = !out.empty();
            i += n;
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out += text[i++];
        // Past the limit the rest no longer matters: one byte more than
        // MaxReason is enough to know the text must be cut.
        if (out.size() > MaxReason) break;
    }
    if (out.size() <= MaxReason) return out;
    constexpr std::string_view ellipsis = "\u2026";
    size_t cut = MaxReason - ellipsis.size();
    while (cut > 0 && continuationByte(out[cut])) cut--;
    out.resize(cut);
    out += ellipsis;
    return out;
}

}  // namespace manifest
