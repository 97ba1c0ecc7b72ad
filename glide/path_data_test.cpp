#include "glide/path_data.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace glide {
namespace {

std::string describe(const std::vector<Segment>& segments) {
    std::string out;
    for (const auto& s : segments) {
        out += fmt::format("{}", s.Op);
        int points = s.Op == 'C' ? 3 : s.Op == 'Z' ? 0 : 1;
        for (int i = 0; i < points; i++) out += fmt::format(" {},{}", s.Pts[i].X, s.Pts[i].Y);
        out += "; ";
    }
    return out;
}

TEST(NumberScanner, ReadsNumbersThatRunTogether) {
    struct Case {
        std::string Text;
        std::vector<float> Want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" ,\t\r\n, ", {}},
        {"1 2,3", {1, 2, 3}},
        {"1,,2", {1, 2}},
        {"\t1\r\n2 ,", {1, 2}},
        // A second dot starts the next number, and so does a sign.
        {"1.5.5", {1.5f, 0.5f}},
        {"3-4", {3, -4}},
        {"-1-2+3", {-1, -2, 3}},
        {".5.5.5", {0.5f, 0.5f, 0.5f}},
        {"-.5", {-0.5f}},
        {"+7", {7}},
        {"1.", {1}},
        {"007", {7}},
        // Exponents, with and without a sign, and what follows them.
        {"1e2", {100}},
        {"1E2", {100}},
        {"1e+2", {100}},
        {"2.5e-1", {0.25f}},
        {"1.e1", {10}},
        {"1e2.5", {100, 0.5f}},
        {"1e2-3", {100, -3}},
        // Single precision, rounded to nearest; too small becomes zero.
        {"0.1", {0.1f}},
        {"16777217", {16777216}},
        {"3.4028235e38", {3.4028235e38f}},
        {"1e-50", {0}},
        {"0.0000000000000000000000000000000000000000000000000001", {0}},
        {"0e99999999999999999999", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto got = parseNumbers(c.Text);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.Want);
    }
    auto tiny = parseNumbers("-1e-50");
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(std::signbit((*tiny)[0]));
}

TEST(NumberScanner, RefusesTextThatIsNoNumber) {
    struct Case {
        std::string Text;
        size_t Offset;  // where the bad number began
    };
    const std::vector<Case> cases = {
        {"-", 0},         {"+", 0},          {".", 0},          {"1e", 0},
        {"1e+", 0},       {"  1E-", 2},      {"1 x", 2},        {"1e-2e1", 4},
        {"0x10", 1},      {"inf", 0},        {"nan", 0},        {"1 -.e1", 2},
        {"1e39", 0},      {"2 -3.5e38", 2},  {"1e99999999999", 0},
        {"100000000000000000000000000000000000000000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto got = parseNumbers(c.Text);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(ErrInvalidNumber));
        EXPECT_EQ(got.error().Message(), fmt::format("glide: invalid number at offset {}", c.Offset));
    }
}

TEST(PathData, ReducesEveryCommandToAbsoluteSegments) {
    struct Case {
        std::string D;
        std::string Want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \n, ", ""},
        {"M1 2", "M 1,2; "},
        {"m1 2", "M 1,2; "},
        {"M1 2L3 4", "M 1,2; L 3,4; "},
        {"M1 2l3 4", "M 1,2; L 4,6; "},
        {"M1 2H5", "M 1,2; L 5,2; "},
        {"M1 2h5", "M 1,2; L 6,2; "},
        {"M1 2V5", "M 1,2; L 1,5; "},
        {"M1 2v5", "M 1,2; L 1,7; "},
        {"M1 1C2 2 3 3 4 4", "M 1,1; C 2,2 3,3 4,4; "},
        {"M1 1c1 1 2 2 3 3", "M 1,1; C 2,2 3,3 4,4; "},
        {"M1 1Z", "M 1,1; Z; "},
        {"M1 1z", "M 1,1; Z; "},
        // Numbers without a letter repeat the command; after a move, a line.
        {"M0 0L10 0 10 10Z", "M 0,0; L 10,0; L 10,10; Z; "},
        {"m1 1 2 2", "M 1,1; L 3,3; "},
        {"M1 1 2 2", "M 1,1; L 2,2; "},
        {"M0 0l1 1 1 1", "M 0,0; L 1,1; L 2,2; "},
        {"M0 0H1 2", "M 0,0; L 1,0; L 2,0; "},
        {"M0 0h1 2", "M 0,0; L 1,0; L 3,0; "},
        {"M0 0V1 2", "M 0,0; L 0,1; L 0,2; "},
        {"M0 0v1 2", "M 0,0; L 0,1; L 0,3; "},
        {"M0 0C1 1 2 2 3 3 4 4 5 5 6 6", "M 0,0; C 1,1 2,2 3,3; C 4,4 5,5 6,6; "},
        {"M0 0c1 1 2 2 3 3 1 1 2 2 3 3", "M 0,0; C 1,1 2,2 3,3; C 4,4 5,5 6,6; "},
        {"M0 0S1 1 2 2 3 3 4 4", "M 0,0; C 0,0 1,1 2,2; C 3,3 3,3 4,4; "},
        {"M1 1s1 1 2 2 1 1 2 2", "M 1,1; C 1,1 2,2 3,3; C 4,4 4,4 5,5; "},
        // The first control point of S mirrors the last curve's second one,
        // and is the current point after anything but a curve.
        {"M0 0 S1 1 2 2", "M 0,0; C 0,0 1,1 2,2; "},
        {"M0 0C0 1 1 2 2 2S4 1 4 0", "M 0,0; C 0,1 1,2 2,2; C 3,2 4,1 4,0; "},
        {"M0 0C0 1 1 2 2 2L3 3S4 4 5 5", "M 0,0; C 0,1 1,2 2,2; L 3,3; C 3,3 4,4 5,5; "},
        {"M0 0C0 1 1 2 2 2ZS1 1 2 2", "M 0,0; C 0,1 1,2 2,2; Z; C 0,0 1,1 2,2; "},
        {"M0 0C0 1 1 2 2 2M5 5S6 6 7 7", "M 0,0; C 0,1 1,2 2,2; M 5,5; C 5,5 6,6 7,7; "},
        // A close returns to the start of the subpath; relative steps go on from there.
        {"M1 1L5 5zl1 0", "M 1,1; L 5,5; Z; L 2,1; "},
        {"M1 1L5 5zm1 0l1 0", "M 1,1; L 5,5; Z; M 2,1; L 3,1; "},
        {"m1 1 1 0z m1 1z", "M 1,1; L 2,1; Z; M 2,2; Z; "},
        {"M1 1L5 5zZz", "M 1,1; L 5,5; Z; Z; Z; "},
        // Numbers run together, as in minified icons.
        {"M.5.5l.5-.5-1e1,1E+1", "M 0.5,0.5; L 1,0; L -9,10; "},
        {"M0,0,1,1", "M 0,0; L 1,1; "},
        {"M 0 0\n\tL\r\n1 , 1", "M 0,0; L 1,1; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.D);
        auto got = parsePath(c.D);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(describe(*got), c.Want);
    }
}

TEST(PathData, RefusesBadData) {
    struct Case {
        std::string D;
        std::string Want;
        const platform::Error* Kind;
    };
    const std::vector<Case> cases = {
        {"0 0 L1 1", "glide: path data must start with a command", &ErrPathStart},
        {"Q1 1 2 2", "glide: path data must start with a command", &ErrPathStart},
        {",5", "glide: path data must start with a command", &ErrPathStart},
        // Commands this reader does not know fail as numbers, at the letter.
        {"M0 0 Q1 1 2 2", "glide: invalid number at offset 5", &ErrInvalidNumber},
        {"M0 0 T1 1", "glide: invalid number at offset 5", &ErrInvalidNumber},
        {"M0 0 A1 1 0 0 1 2 2", "glide: invalid number at offset 5", &ErrInvalidNumber},
        // Too few numbers: the missing one "starts" at the end of the text.
        {"M0", "glide: invalid number at offset 2", &ErrInvalidNumber},
        {"M0 0 L", "glide: invalid number at offset 6", &ErrInvalidNumber},
        {"M0 0 C1 1 2 2 3", "glide: invalid number at offset 15", &ErrInvalidNumber},
        {"M0 0 L1 1 2", "glide: invalid number at offset 11", &ErrInvalidNumber},
        {"M0 0 H", "glide: invalid number at offset 6", &ErrInvalidNumber},
        {"M1e 0", "glide: invalid number at offset 1", &ErrInvalidNumber},
        {"M0 0 L1 1 x", "glide: invalid number at offset 10", &ErrInvalidNumber},
        {"M0 0 S1 1 2 -", "glide: invalid number at offset 12", &ErrInvalidNumber},
        // A close takes no numbers, so numbers after it need a command.
        {"M0 0z5 5", "glide: command expected after close at offset 5", &ErrAfterClose},
        {"M0 0 Z ,1", "glide: command expected after close at offset 8", &ErrAfterClose},
        // Coordinates must stay within float's range.
        {"M3e38 0 l3e38 0", "glide: coordinates out of range at offset 8", &ErrOutOfRange},
        {"M0 0h3e38h3e38", "glide: coordinates out of range at offset 9", &ErrOutOfRange},
        {"M0 0C0 0 -3e38 0 3e38 0S0 0 0 0", "glide: coordinates out of range at offset 23",
         &ErrOutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.D);
        auto got = parsePath(c.D);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.Want);
        EXPECT_TRUE(got.error().Is(*c.Kind));
    }
}

TEST(PathData, ReadsAMegabyteOfImplicitRepeats) {
    // One command followed by a megabyte of implicit repeats, the shape that
    // makes the most segments per byte with numbers.
    std::string d = "M0 0";
    while (d.size() < (1 << 20)) d += " 1 1";
    auto got = parsePath(d);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), (d.size() - 4) / 4 + 1);
    EXPECT_EQ(got->back().Pts[0], (Point{1, 1}));
}

}  // namespace
}  // namespace glide
