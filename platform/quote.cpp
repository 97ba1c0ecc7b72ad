#include "platform/quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace platform {

namespace {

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
    size_t i = 0;
    while (i < s.size()) {
        const size_t at = i;
        const char32_t cp = NextChar(s, i);
        // One byte read as the replacement character is a byte that is not
        // UTF-8; the character itself takes three.
        if (cp == replacementChar && i - at == 1) {
            out += fmt::format("\\x{:02x}", uint8_t(s[at]));
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += char(cp);
        } else if (cp < 0x80 && !printable(cp)) {
            appendEscaped(out, uint8_t(cp));
        } else if (!printable(cp)) {
            out += cp < 0x10000 ? fmt::format("\\u{:04x}", uint32_t(cp)) : fmt::format("\\U{:08x}", uint32_t(cp));
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    out += '"';
    return out;
}

}  // namespace platform
