#include "cmd/web/references.h"

#include <algorithm>
#include <cstdint>

#include "cmd/web/named_references.h"

namespace web {
namespace {

// The longest name in the table, ";" included.
constexpr size_t longestName = 32;
// The longest of the legacy names that may stand without ";" ("middot", ...).
constexpr size_t longestLegacyName = 6;

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

const NamedReference* findName(std::string_view name) {
    const NamedReference* end = namedReferences + namedReferenceCount;
    const NamedReference* at = std::lower_bound(namedReferences, end, name,
                                                [](const NamedReference& r, std::string_view n) { return r.Name < n; });
    return at != end && at->Name == name ? at : nullptr;
}

void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// What legacy pages meant by the C1 controls: the Windows-1252 characters
// (0 where the code point stays as it is).
constexpr uint16_t c1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

uint32_t replaced(uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    if (cp >= 0x80 && cp <= 0x9F && c1[cp - 0x80] != 0) return c1[cp - 0x80];
    return cp;
}

// A numeric reference at text[at] = '&', text[at + 1] = '#'. Appends its
// character and returns the length consumed, or 0 when there are no digits.
size_t numeric(std::string& out, std::string_view text, size_t at) {
    size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) i++;
    const size_t digits = i;
    // Saturates above the highest code point: a longer number is as invalid.
    uint32_t cp = 0;
    for (; i < text.size() && (hex ? isHexDigit(text[i]) : isDigit(text[i])); i++) {
        cp = cp * (hex ? 16 : 10) + uint32_t(hex ? hexValue(text[i]) : text[i] - '0');
        if (cp > 0x10FFFF) cp = 0x110000;
    }
    if (i == digits) return 0;
    if (i < text.size() && text[i] == ';') i++;
    appendUTF8(out, replaced(cp));
    return i - at;
}

// A named reference at text[at] = '&': appends the text of the longest name
// that matches and returns the length consumed, or 0 when none matches.
size_t named(std::string& out, std::string_view text, size_t at) {
    const size_t start = at + 1;
    size_t end = start;
    while (end < text.size() && end - start < longestName && isAlnum(text[end])) end++;
    if (end == start) return 0;
    if (end < text.size() && text[end] == ';') {
        if (const NamedReference* r = findName(text.substr(start, end + 1 - start))) {
            out += r->Text;
            return end + 1 - at;
        }
    }
    // Only the legacy names stand without ";"; the shortest is two letters,
    // the longest six, so a long run of letters costs no more than a short one.
    for (size_t e = std::min(end, start + longestLegacyName); e >= start + 2; e--) {
        if (const NamedReference* r = findName(text.substr(start, e - start))) {
            out += r->Text;
            return e - at;
        }
    }
    return 0;
}

}  // namespace

void AppendDecoded(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, amp - i));
        size_t used = 0;
        if (amp + 1 < text.size()) {
            used = text[amp + 1] == '#' ? numeric(out, text, amp) : named(out, text, amp);
        }
        if (used == 0) {
            out += '&';
            used = 1;
        }
        i = amp + used;
    }
}

}  // namespace web
