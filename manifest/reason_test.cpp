#include "manifest/reason.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace manifest {
namespace {

TEST(CleanReason, FoldsWhiteSpaceAndCutsLongTexts) {
    const std::string letters(200, 'r');
    // "é" is two bytes; after 156 letters it spans bytes 157 and 158 (the
    // 157th and 158th), so the cut at 157 would split it.
    const std::string split = std::string(156, 'a') + "\xc3\xa9" + std::string(10, 'b');
    // Three-byte characters from the start: the cut lands on a boundary
    // only after moving back.
    std::string wide;
    for (int i = 0; i < 60; i++) wide += "\xe2\x82\xac";  // €
    struct Case {
        std::string Text, Want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n ", ""},
        {"\t\n  to read\r\n\tpages \n", "to read pages"},
        {"a\vb\fc", "a b c"},
        // Unicode white space separates as well.
        {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d\xc2\x85" "e\xe2\x80\x89" "f", "a b c d e f"},
        // Other characters, and bytes that are not UTF-8, are kept.
        {"caf\xc3\xa9\xe2\x80\x8b \xff", "caf\xc3\xa9\xe2\x80\x8b \xff"},
        {std::string(160, 'x'), std::string(160, 'x')},
        {"  " + std::string(160, 'x') + "  ", std::string(160, 'x')},
        {std::string(161, 'x'), std::string(157, 'x') + "\u2026"},
        {letters, std::string(157, 'r') + "\u2026"},
        {split, std::string(156, 'a') + "\u2026"},
        {wide, wide.substr(0, 156) + "\u2026"},
        // White space at the ends does not count toward the limit.
        {std::string(80, ' ') + std::string(150, 'y') + std::string(80, ' '), std::string(150, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string got = CleanReason(c.Text);
        EXPECT_EQ(got, c.Want);
        EXPECT_LE(got.size(), MaxReason);
    }
}

TEST(CleanReason, NeverSplitsACharacter) {
    // Every alignment of a multi-byte character around the cut.
    for (size_t prefix = 150; prefix < 160; prefix++) {
        for (std::string ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82"}) {
            std::string text = std::string(prefix, 'a') + ch + std::string(20, 'b');
            std::string got = CleanReason(text);
            SCOPED_TRACE(prefix);
            ASSERT_TRUE(got.ends_with("\u2026"));
            std::string kept = got.substr(0, got.size() - 3);
            EXPECT_LE(kept.size(), 157u);
            // What is kept is a prefix of the text that ends on a boundary.
            EXPECT_EQ(text.substr(0, kept.size()), kept);
            EXPECT_NE(uint8_t(text[kept.size()]) & 0xC0, 0x80);
        }
    }
}

}  // namespace
}  // namespace manifest
