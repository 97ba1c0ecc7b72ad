// The reader on real pages: the words of our article, in order, agree with
// the words a real text browser (w3m) prints for the same file.
//
// How the two are compared:
// - Words: both texts are cut at every character that is not a letter or a
//   digit (ASCII or any other script); ASCII letters are lowered. So
//   punctuation, line wrapping, indentation and the browser's table borders
//   and rules (box-drawing characters) never count.
// - What the browser adds that is not the page's text is set aside before
//   comparing: the numbers it puts before the items of ordered lists, and the
//   "[IMG]" placeholders of images (the article has no images). The page's
//   own navigation (links to other pages, tables of contents) needs no such
//   care: both keep it as text.
// - Agreement: the length of the longest common subsequence of the two word
//   sequences, divided by the browser's word count: a word missing or out of
//   order lowers it; a word only the article has does not (its count is
//   printed beside).
//
// Where a page agrees less than fully it is in its tables: the browser lays a
// table out in columns and wraps a long cell over several lines, so the words
// of the next cell come before the end of the long one, while the article
// keeps each cell whole ("Up" then "cursor up", not interleaved).
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/web/reader.h"
#include "host/testing/netns.h"

namespace web {
namespace {

// The code point at text[i] and its length in bytes (U+FFFD, 1 for a bad byte).
std::pair<uint32_t, size_t> codePointAt(std::string_view text, size_t i) {
    const uint8_t b = uint8_t(text[i]);
    if (b < 0x80) return {b, 1};
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return {0xFFFD, 1};
    uint32_t cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = cp << 6 | (uint8_t(text[i + k]) & 0x3F);
    }
    return {cp, n};
}

// Letters and digits: ASCII ones, and outside ASCII everything except the
// Latin-1 signs, the general punctuation, arrows, mathematical and technical
// signs, box drawing, shapes and the CJK punctuation.
bool isWordCharacter(uint32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (cp <= 0xBF || cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x2BFF) return false;
    if (cp >= 0x3000 && cp <= 0x303F) return false;
    return cp != 0xFFFD && cp != 0xFEFF;
}

std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < text.size();) {
        const auto [cp, n] = codePointAt(text, i);
        if (isWordCharacter(cp)) {
            for (size_t k = 0; k < n; k++) {
                const char c = text[i + k];
                word += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
            }
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
        i += n;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The browser's text without what it adds: a number ending in "." at the
// start of a line (an ordered list's item number) and image placeholders.
std::string withoutBrowserMarks(std::string_view dump) {
    std::string out;
    std::istringstream lines{std::string(dump)};
    for (std::string line; std::getline(lines, line);) {
        size_t i = line.find_first_not_of(' ');
        if (i != std::string::npos) {
            size_t j = i;
            while (j < line.size() && line[j] >= '0' && line[j] <= '9') j++;
            if (j > i && j + 1 < line.size() && line[j] == '.' && line[j + 1] == ' ') line.erase(i, j + 1 - i);
        }
        for (size_t at; (at = line.find("[IMG]")) != std::string::npos;) line.erase(at, 5);
        out += line;
        out += '\n';
    }
    return out;
}

// The length of the longest common subsequence of a and b, bit-parallel
// over a (Hyyrö's form: one pass over b, a/64 words of work per word of b).
size_t commonSubsequence(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const size_t blocks = (a.size() + 63) / 64;
    std::unordered_map<std::string_view, std::vector<uint64_t>> where;
    for (size_t i = 0; i < a.size(); i++) {
        auto& mask = where[a[i]];
        if (mask.empty()) mask.resize(blocks);
        mask[i / 64] |= uint64_t(1) << (i % 64);
    }
    std::vector<uint64_t> v(blocks, ~uint64_t(0));
    for (const std::string& word : b) {
        const auto found = where.find(word);
        if (found == where.end()) continue;
        const std::vector<uint64_t>& m = found->second;
        // v = (v + u) | (v - u) with u = v & m; u lies within v, so v - u = v & ~u.
        uint64_t carry = 0;
        for (size_t k = 0; k < blocks; k++) {
            const uint64_t u = v[k] & m[k];
            const uint64_t sum = v[k] + u;
            const uint64_t withCarry = sum + carry;
            carry = (sum < v[k]) || (withCarry < sum) ? 1 : 0;
            v[k] = withCarry | (v[k] & ~u);
        }
    }
    size_t ones = 0;
    for (size_t k = 0; k < blocks; k++) {
        uint64_t x = v[k];
        if (k + 1 == blocks && a.size() % 64 != 0) x &= (uint64_t(1) << (a.size() % 64)) - 1;
        ones += size_t(std::popcount(x));
    }
    return a.size() - ones;
}

TEST(Words, CommonSubsequenceOfWordSequences) {
    using W = std::vector<std::string>;
    struct Case {
        W A, B;
        size_t Want;
    };
    W long1, long2;
    for (int i = 0; i < 200; i++) {
        long1.push_back("w" + std::to_string(i % 7));
        if (i % 3 != 0) long2.push_back("w" + std::to_string(i % 7));
    }
    const Case cases[] = {
        {{}, {"a"}, 0},
        {{"a", "b", "c"}, {"a", "b", "c"}, 3},
        {{"a", "b", "c"}, {"c", "b", "a"}, 1},
        {{"a", "x", "b", "y", "c"}, {"a", "b", "c"}, 3},
        {{"a", "b"}, {"z", "a", "q", "b", "r"}, 2},
        // Carries across the 64-bit blocks.
        {long1, long1, 200},
        {long1, long2, long2.size()},
        {long2, long1, long2.size()},
    };
    for (const Case& c : cases) EXPECT_EQ(commonSubsequence(c.A, c.B), c.Want);
}

TEST(Words, WordsIgnorePunctuationCaseAndBrowserMarks) {
    EXPECT_EQ(wordsOf("The  café's\n\"w3m\" -- 2.5\xe2\x80\x94x \xe2\x94\x80\xe2\x94\x80"),
              (std::vector<std::string>{"the", "café", "s", "w3m", "2", "5", "x"}));
    EXPECT_EQ(withoutBrowserMarks("  12. item\n1.5 is kept\n[IMG] a\n"), "   item\n1.5 is kept\n a\n");
}

// Debian's own HTML documentation, from packages the project installs; the
// pages in a character set other than UTF-8 or ASCII are left out, as the
// reader takes every page as UTF-8.
const char* const pagePaths[] = {
    "/usr/share/doc/w3m/MANUAL.html",
    "/usr/share/doc/w3m/FAQ.html",
    "/usr/share/doc/w3m/STORY.html",
    "/usr/share/doc/w3m/de/MANUAL.html",
    "/usr/share/doc/w3m/de/FAQ.html",
    "/usr/share/doc/dnsmasq-base/doc.html",
    "/usr/share/doc/dnsmasq-base/setup.html",
    "/usr/share/doc/socat/socat.html",
    "/usr/share/doc/socat/socat-multicast.html",
    "/usr/share/doc/socat/socat-openssltunnel.html",
    "/usr/share/doc/socat/socat-genericsocket.html",
    "/usr/share/doc/socat/socat-tun.html",
    "/usr/share/doc/python3/python-policy.html",
    "/usr/share/doc/ccache/manual.html",
    "/usr/share/doc/ninja-build/manual.html",
    "/usr/share/doc/libexpat1-dev/expat.html/reference.html",
    "/usr/share/doc/zlib1g-dev/examples/zlib_how.html",
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string articleText(const Document& d) {
    std::string text;
    for (const Block& b : d.Blocks) {
        text += b.Text;
        text += '\n';
    }
    return text;
}

TEST(Words, AgreeWithATextBrowserOnRealPages) {
    if (host::testing::Run("command -v w3m").Status != 0) GTEST_SKIP() << "w3m is not installed";
    int compared = 0;
    for (const char* path : pagePaths) {
        if (!std::filesystem::is_regular_file(path)) continue;
        const auto dump = host::testing::Run("w3m -dump -cols 80 -T text/html -I UTF-8 -O UTF-8 '" +
                                             std::string(path) + "' 2>/dev/null");
        ASSERT_EQ(dump.Status, 0) << path;
        const std::vector<std::string> theirs = wordsOf(withoutBrowserMarks(dump.Output));
        const std::vector<std::string> ours = wordsOf(articleText(read(readFile(path))));
        if (theirs.empty()) continue;
        const size_t common = commonSubsequence(theirs, ours);
        // Scored both ways: the words the reader missed, and the words it
        // shows that the browser does not (script text that leaked through).
        const double found = double(common) / double(theirs.size());
        const double kept = ours.empty() ? 0 : double(common) / double(ours.size());
        std::printf("%-56s %6zu words, ours %6zu, in common %6zu: %.1f%% found, %.1f%% of ours theirs\n", path,
                    theirs.size(), ours.size(), common, 100 * found, 100 * kept);
        EXPECT_GE(found, 0.95) << path;
        EXPECT_GE(kept, 0.95) << path;
        compared++;
    }
    if (compared == 0) GTEST_SKIP() << "none of the documentation pages is installed here";
}

}  // namespace
}  // namespace web
