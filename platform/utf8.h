// Reading UTF-8 text one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The replacement character, read for every byte that is not valid UTF-8.
inline constexpr char32_t replacementChar = 0xFFFD;

// The character at s[i] (i < s.size()), moving i past it. A byte that does
// not begin a valid sequence (overlong forms, surrogates and values past
// U+10FFFF included) reads as replacementChar and moves i by one.
inline char32_t NextChar(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return uint8_t(s[i + k]); };
    uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        i++;
        return b0;
    }
    size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (b0 < 0xC2 || b0 > 0xF4 || s.size() - i < length) {
        i++;
        return replacementChar;
    }
    char32_t c = b0 & (0x7F >> length);
    for (size_t k = 1; k < length; k++) {
        if ((byte(k) & 0xC0) != 0x80) {
            i++;
            return replacementChar;
        }
        c = c << 6 | (byte(k) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        i++;
        return replacementChar;
    }
    i += length;
    return c;
}

}  // namespace platform
