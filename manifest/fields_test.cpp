/*
 * Runs tables of texts through the single-value checks and the permission lookups. Rows sit on
 * both sides of the length limits and just outside the accepted characters, so a rule that grows
 * looser or tighter by one step fails a row, and the text is shown with the failure. The tests
 * share no state.
 */
#include "manifest/fields.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/permissions.h"

namespace manifest {
namespace {

TEST(ValidScheme, AcceptsLowerCaseSchemesUpTo32Bytes) {
    struct Case {
        std::string Text;
        bool Want;
    };
    const std::vector<Case> cases = {
        {"https", true},
        {"a", true},
        {std::string(32, 'z'), true},
        {std::string(33, 'z'), false},
        {"", false},
        {"web+zem", true},
        {"x-custom", true},
        {"a.b", true},
        {"s3", true},
        {"3s", false},
        {"+a", false},
        {"my_app", false},
        {"Https", false},
        {"httpS", false},
        {"ht tp", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidScheme(c.Text), c.Want) << c.Text;
}

TEST(ValidType, AcceptsADotAndUpTo15LowerCaseLettersOrDigits) {
    struct Case {
        std::string Text;
        bool Want;
    };
    // The dot counts towards the length: it and fifteen letters make the longest type, 16 bytes.
    const std::vector<Case> cases = {
        {".txt", true},
        {".a", true},
        {".mp3", true},
        {"." + std::string(15, 'x'), true},
        {"." + std::string(16, 'x'), false},
        {".", false},
        {"txt", false},
        {"", false},
        {".Txt", false},
        {".tar.gz", false},
        {"..", false},
        {".c++", false},
        {"x.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validType(c.Text), c.Want) << c.Text;
}

TEST(ValidName, RefusesWhatCannotNameAFolder) {
    struct Case {
        std::string Text;
        bool Want;
    };
    // The last row needs an explicit length, since a literal read as a C string ends at its first
    // zero byte and the row would then be the valid name a.
    const std::vector<Case> cases = {
        {"notes", true},
        {"My Notes", true},
        {"...", true},
        {".hidden", true},
        {std::string(64, 'n'), true},
        {std::string(65, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidName(c.Text), c.Want) << c.Text;
}

TEST(ParseColour, ReadsExactlySixHexadecimalDigitsAfterAHash) {
    struct Case {
        std::string Text;
        std::optional<uint32_t> Want;
    };
    // The rows with a sign, 0x, a space or a second # are all seven bytes long, so the length
    // check passes them and only the digit check can refuse them.
    const std::vector<Case> cases = {
        {"#a0b0c0", 0xFFA0B0C0},
        {"#ABCDEF", 0xFFABCDEF},
        {"#000000", 0xFF000000},
        {"#fFfFfF", 0xFFFFFFFF},
        {"a0b0c0", std::nullopt},
        {"#a0b0c0d", std::nullopt},
        {"#abc", std::nullopt},
        {"#a0b0cg", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"#+a0b0c", std::nullopt},
        {"#0xa0b0", std::nullopt},
        {"#a0 b0c", std::nullopt},
        {"##a0b0c", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto got = ParseColour(c.Text);
        // Ends the test on a mismatch, so that c.Want holds a value wherever got does below.
        ASSERT_EQ(got.has_value(), c.Want.has_value());
        if (got) {
            EXPECT_EQ(got->ARGB(), *c.Want);
        }
    }
}

TEST(Permissions, KnownAndServicesMatchByteForByte) {
    EXPECT_TRUE(IsKnown("network-settings"));
    EXPECT_TRUE(IsKnown("disks"));
    EXPECT_FALSE(IsKnown("Network"));
    EXPECT_FALSE(IsKnown("network "));
    EXPECT_FALSE(IsKnown(""));
    for (auto name : {"files", "network", "compositor", "apps"}) EXPECT_TRUE(IsService(name)) << name;
    for (auto name : {"Files", "web", "launcher", ""}) EXPECT_FALSE(IsService(name)) << name;
    // Five bytes, the last one zero: a comparison that stopped at the zero would take this for
    // apps.
    EXPECT_FALSE(IsService(std::string_view("apps\0", 5)));
}

}  // namespace
}  // namespace manifest
