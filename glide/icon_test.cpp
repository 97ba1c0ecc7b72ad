#include "glide/icon.h"

#include <string>

#include <gtest/gtest.h>

#include "glide/rect.h"
#include "glide/svg.h"

namespace glide {
namespace {

// The covered pixels of m as a rectangle, when they are exactly one
// rectangle of full coverage and nothing else is touched.
Rect fullRect(const Mask& m) {
    Rect r;
    for (std::ptrdiff_t y = 0; y < m.H; y++)
        for (std::ptrdiff_t x = 0; x < m.W; x++)
            if (m.At(x, y) != 0) r = r.Union(XYWH(x, y, 1, 1));
    for (std::ptrdiff_t y = r.Y0; y < r.Y1; y++)
        for (std::ptrdiff_t x = r.X0; x < r.X1; x++)
            if (m.At(x, y) != 255) return {};
    return r;
}

TEST(RenderIcon, TheViewBoxIsScaledToFitAndCentred) {
    struct Case {
        const char* Name;
        std::string SVG;
        std::ptrdiff_t W, H;
        Rect Covered;
    };
    const Case cases[] = {
        // The top-left quarter of a 24-unit box at twice the size.
        {"scaled", R"(<svg viewBox="0 0 24 24"><path d="M0 0H12V12H0Z"/></svg>)", 48, 48, {0, 0, 24, 24}},
        // A view box that does not start at 0: its minimum is the mask's edge.
        {"offset view box", R"(<svg viewBox="10 20 24 24"><path d="M22 32h12v12h-12z"/></svg>)", 24, 24,
         {12, 12, 24, 24}},
        // A wide box in a square mask: fitted to the width, centred in height.
        {"wide", R"(<svg viewBox="0 0 20 10"><path d="M0 0H20V10H0Z"/></svg>)", 40, 40, {0, 10, 40, 30}},
        // A tall box in a wide mask: fitted to the height, centred in width.
        {"tall", R"(<svg viewBox="0 0 10 20"><path d="M0 0H10V20H0Z"/></svg>)", 40, 20, {15, 0, 25, 20}},
        // Two paths with a hole: the inner one runs the other way.
        {"hole", R"(<svg viewBox="0 0 4 4"><path d="M0 0H4V4H0Z"/><path d="M1 1V3H3V1Z"/></svg>)", 4, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto v = ParseSVG(c.SVG);
        ASSERT_TRUE(v) << v.error().Message();
        Mask m = RenderIcon(*v, c.W, c.H);
        ASSERT_EQ(m.W, c.W);
        ASSERT_EQ(m.H, c.H);
        if (c.Covered.Empty()) continue;
        EXPECT_EQ(fullRect(m), c.Covered);
    }
    auto ring = RenderIcon(*ParseSVG(cases[4].SVG), 4, 4);
    EXPECT_EQ(ring.At(0, 0), 255);
    EXPECT_EQ(ring.At(1, 1), 0) << "the hole is left uncovered";
    EXPECT_EQ(ring.At(2, 2), 0);
}

TEST(RenderIcon, NoSizeOrNoViewBoxGivesNoCoverage) {
    auto v = ParseSVG(R"(<svg viewBox="0 0 24 24"><path d="M0 0H24V24H0Z"/></svg>)");
    ASSERT_TRUE(v);
    EXPECT_EQ(RenderIcon(*v, 0, 10).A.size(), 0u);
    EXPECT_EQ(RenderIcon(*v, 10, -1).A.size(), 0u);
    Vector none;  // a zero view box: nothing to scale
    none.Paths = v->Paths;
    Mask m = RenderIcon(none, 8, 8);
    ASSERT_EQ(m.A.size(), 64u);
    for (uint8_t a : m.A) EXPECT_EQ(a, 0);
}

}  // namespace
}  // namespace glide
