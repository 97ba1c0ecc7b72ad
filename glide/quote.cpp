#include "glide/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace glide {

namespace {

// The code point of the valid UTF-8 sequence at the start of `s` and its
// length, or length 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
struct Decoded {
    uint32_t cp = 0;
    size_t length = 0;
};

Decoded decodeUTF8(std::string_view s) {
    auto byte = [&](size_t i) { return uint8_t(s[i]); };
    uint8_t b0 = byte(0);
    size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (b0 < 0x80) return {b0, 1};
    if (b0 < 0xC2 || b0 > 0xF4 || s.size() < length) return {};
    uint32_t cp = b0 & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        cp = cp << 6 | (byte(i) & 0x3F);
    }
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

// Characters that would be invisible or misleading inside a message.
bool printable(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F)) return false;
    if ((cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000)
        return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;                 // private use
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
    if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    if (cp >= 0xE0000) return false;  // tags, variation selectors, private-use planes
    return true;
}

void appendEscaped(std::string& out, uint8_t c) {
    switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default: out += fmt::format("\\x{:02x}", c); break;
    }
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Decoded d = decodeUTF8(s);
        if (d.length == 0) {
            out += fmt::format("\\x{:02x}", uint8_t(s[0]));
            s.remove_prefix(1);
            continue;
        }
        if (d.cp == '"' || d.cp == '\\') {
            out += '\\';
            out += char(d.cp);
        } else if (d.cp < 0x80 && !printable(d.cp)) {
            appendEscaped(out, uint8_t(d.cp));
        } else if (!printable(d.cp)) {
            out += d.cp < 0x10000 ? fmt::format("\\u{:04x}", d.cp) : fmt::format("\\U{:08x}", d.cp);
        } else {
            out.append(s.substr(0, d.length));
        }
        s.remove_prefix(d.length);
    }
    out += '"';
    return out;
}

}  // namespace glide
