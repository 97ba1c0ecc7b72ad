/*
 * Recognises white space directly in the UTF-8 bytes, without building code points, and cuts texts
 * into words at it. WhiteSpaceAt decides for one position; a table of possible first bytes spares
 * the word loop that call for other bytes. SplitWords and AppendCollapsed share the loop and
 * differ only in what they do with a word.
 */
#include "cmd/web/white_space.h"

#include <array>
#include <cstdint>

namespace web {
namespace {

// The bytes that white space can begin with: most bytes of a text are none
// of these, and are passed over without decoding.
constexpr std::array<bool, 256> mayBeginWhiteSpace = [] {
    std::array<bool, 256> may{};
    for (uint8_t b : {' ', '\t', '\n', '\v', '\f', '\r'}) may[b] = true;
    for (uint8_t b : {0xC2, 0xE1, 0xE2, 0xE3}) may[b] = true;
    return may;
}();

// Needs at < text.size(), since the table lookup reads text[at] without a bounds check.
bool isWhiteSpaceAt(std::string_view text, size_t at) {
    return mayBeginWhiteSpace[uint8_t(text[at])] && WhiteSpaceAt(text, at) != 0;
}

}  // namespace

size_t WhiteSpaceAt(std::string_view text, size_t at) {
    // Positions past the end read as 0, which matches no case below, so a sequence cut short, such
    // as a final lone 0xC2, is not white space.
    const auto byte = [&](size_t i) { return at + i < text.size() ? uint8_t(text[at + i]) : 0; };
    const uint8_t b0 = byte(0);
    switch (b0) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
            return 1;
        case 0xC2:  // U+0085, U+00A0
            return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
        case 0xE1:  // U+1680
            return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
        case 0xE2: {
            const uint8_t b1 = byte(1), b2 = byte(2);
            if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
                // E2 80 8A is U+200A and gives 3; E2 80 8B, the zero-width space, gives 0 and
                // stays part of a word.
                if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
                return 0;
            }
            return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
        }
        case 0xE3:  // U+3000
            return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

bool HasWords(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = WhiteSpaceAt(text, i);
        if (n == 0) return true;
        i += n;
    }
    return false;
}

// Calls `word` with each word of `text` in order.
template <class F>
static void forEachWord(std::string_view text, F&& word) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n;
        while (i < text.size() && mayBeginWhiteSpace[uint8_t(text[i])] && (n = WhiteSpaceAt(text, i)) != 0) i += n;
        // The scan from here goes byte by byte, yet cannot stop inside a valid character:
        // continuation bytes (0x80 to 0xBF) are not in the table.
        const size_t start = i;
        while (i < text.size() && !isWhiteSpaceAt(text, i)) i++;
        // After trailing white space `start` is the end of the text, and no empty word is passed
        // on.
        if (i > start) word(text.substr(start, i - start));
    }
}

std::vector<std::string_view> SplitWords(std::string_view text) {
    std::vector<std::string_view> words;
    // The views point into `text`, which must outlive the result.
    forEachWord(text, [&](std::string_view w) { words.push_back(w); });
    return words;
}

void AppendCollapsed(std::string& out, std::string_view text) {
    // Counts words of this call only: appending " b c" to "a" gives "ab c", so a caller who wants
    // a space there adds it.
    bool first = true;
    forEachWord(text, [&](std::string_view w) {
        if (!first) out += ' ';
        out += w;
        first = false;
    });
}

}  // namespace web
