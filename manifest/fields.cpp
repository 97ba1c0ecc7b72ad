/*
 * Tests single values byte by byte against fixed ASCII ranges, so the result does not depend on a
 * locale and a byte above 0x7f is refused in schemes, types and colours. The functions keep no
 * state.
 */
#include "manifest/fields.h"

#include <algorithm>
#include <cstdint>

namespace manifest {

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint32_t> hexDigit(char c) {
    if (isDigit(c)) return uint32_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint32_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint32_t(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

bool ValidName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= maxName &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool ValidScheme(std::string_view text) {
    if (text.empty() || text.size() > 32 || !isLower(text[0])) return false;
    return std::ranges::all_of(text, [](char c) {
        return isLower(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

bool validType(std::string_view text) {
    if (text.size() < 2 || text.size() > 16 || text[0] != '.') return false;
    // Skipping only the first dot makes a second one a fault, so .tar.gz is refused.
    return std::ranges::all_of(text.substr(1), [](char c) { return isLower(c) || isDigit(c); });
}

std::optional<glide::Colour> ParseColour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    uint32_t rgb = 0;
    for (char c : text.substr(1)) {
        auto digit = hexDigit(c);
        if (!digit) return std::nullopt;
        // Six digits fill the low 24 bits, leaving the top byte free for the opaque alpha: #a0b0c0
        // becomes 0xFFA0B0C0.
        rgb = rgb << 4 | *digit;
    }
    return glide::Colour(0xFF000000u | rgb);
}

}  // namespace manifest
