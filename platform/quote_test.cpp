#include "platform/quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Quote, EscapesWhatWouldNotReadBack) {
    struct Case {
        std::string Text, Want;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"notes", R"("notes")"},
        {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("a\0b", 3), R"("a\x00b")"},
        {"\x1b\x7f", R"("\x1b\x7f")"},
        // Characters that print are kept, whatever their script.
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82\""},
        // Invisible ones are named.
        {"\xc2\x85", R"("\u0085")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        // Bytes that are not UTF-8, byte by byte.
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Want);
        EXPECT_EQ(Quote(c.Text), c.Want);
    }
}

}  // namespace
}  // namespace platform
