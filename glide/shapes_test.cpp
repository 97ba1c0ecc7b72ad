/*
 * Checks the path rasterizer and the two shape masks built on it against plain geometry. Single
 * pixels are compared where a shape is clearly inside, outside or cut in half, and whole masks are
 * summed into an area that is compared with a computed one. RoundRect draws through rasterize and
 * Ring subtracts one RoundRect from another, so a fault low down shows in the later tests too;
 * read the first failure first.
 */
#include "glide/shapes.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "glide/raster.h"

namespace glide {
namespace {

// The covered area in pixels, a value of 255 counting as one whole pixel: two pixels of 128 give
// 256 / 255, about 1.004.
double coverageSum(const Mask& m) {
    double sum = 0;
    for (uint8_t a : m.A) sum += a;
    return sum / 255;
}

TEST(Rasterize, CoverageIsTheAreaInsideThePath) {
    // Half-pixel edges, a triangle that tells up from down, and a hole made by
    // an inner contour running the other way (non-zero winding).
    Mask m = rasterize(4, 3, [](PathRasterizer& p) {
        // The box runs from x = 0.5 to 1.5, half of pixel 0 and half of pixel 1. Half of 255 is
        // 127.5, hence the tolerance of 1.
        p.MoveTo(0.5f, 0);
        p.LineTo(1.5f, 0);
        p.LineTo(1.5f, 1);
        p.LineTo(0.5f, 1);
        p.ClosePath();
    });
    ASSERT_EQ(m.W, 4);
    ASSERT_EQ(m.H, 3);
    EXPECT_NEAR(m.At(0, 0), 128, 1);
    EXPECT_NEAR(m.At(1, 0), 128, 1);
    EXPECT_EQ(m.At(2, 0), 0);
    EXPECT_EQ(m.At(0, 1), 0);

    // The inside is x + y < 8. Flipped top to bottom, the triangle would only half cover pixel (0,
    // 0), and the check for 255 there would fail.
    Mask tri = rasterize(8, 8, [](PathRasterizer& p) {
        p.MoveTo(0, 0);
        p.LineTo(8, 0);
        p.LineTo(0, 8);
    });  // left open: the outline closes itself
    EXPECT_EQ(tri.At(0, 0), 255);
    EXPECT_EQ(tri.At(7, 7), 0);
    EXPECT_NEAR(tri.At(3, 4), 128, 1) << "a pixel cut by the diagonal is half covered";
    // 28 full pixels and 8 halves on the diagonal make 32. Halves stored as 128 add only 8 * 0.5 /
    // 255, about 0.016, in all.
    EXPECT_NEAR(coverageSum(tri), 32, 0.05);

    Mask holed = rasterize(6, 6, [](PathRasterizer& p) {
        p.MoveTo(0, 0), p.LineTo(6, 0), p.LineTo(6, 6), p.LineTo(0, 6), p.ClosePath();
        p.MoveTo(2, 2), p.LineTo(2, 4), p.LineTo(4, 4), p.LineTo(4, 2), p.ClosePath();
    });
    EXPECT_EQ(holed.At(0, 0), 255);
    // The hole covers columns and rows 2 and 3, so (4, 4) is the first pixel beyond its far
    // corner.
    EXPECT_EQ(holed.At(2, 2), 0);
    EXPECT_EQ(holed.At(3, 3), 0);
    EXPECT_EQ(holed.At(4, 4), 255);
}

TEST(Rasterize, OddPathsGiveMasksNotFaults) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        const char* Name;
        std::ptrdiff_t W, H;
        std::function<void(PathRasterizer&)> Path;
        // Expected area in pixels; a negative value skips the area check, for paths where only a
        // valid mask is asked for.
        double Area;
    };
    const std::vector<Case> cases = {
        {"nothing", 5, 5, [](PathRasterizer&) {}, 0},
        {"lone moves", 5, 5, [](PathRasterizer& p) { p.MoveTo(1, 1), p.MoveTo(2, 2), p.ClosePath(); }, 0},
        {"line with no move starts at the origin", 5, 5,
         [](PathRasterizer& p) { p.LineTo(5, 0), p.LineTo(5, 5), p.LineTo(0, 5); }, 25},
        {"steps after a close start again at the subpath's start", 4, 4,
         [](PathRasterizer& p) {
             p.MoveTo(0, 0), p.LineTo(2, 0), p.LineTo(2, 2), p.ClosePath();
             p.LineTo(0, 4), p.LineTo(2, 4), p.LineTo(2, 2);
         },
         2 + 4},
        {"far outside", 5, 5, [](PathRasterizer& p) { p.MoveTo(1e9f, 1e9f), p.LineTo(-1e9f, 1e9f), p.LineTo(0, 2e9f); }, 0},
        {"huge cover", 3, 3, [](PathRasterizer& p) { p.MoveTo(-1e30f, -1e30f), p.LineTo(1e30f, -1e30f), p.LineTo(1e30f, 1e30f), p.LineTo(-1e30f, 1e30f); }, 9},
        {"not numbers", 5, 5, [=](PathRasterizer& p) { p.MoveTo(nan, nan), p.LineTo(inf, -inf), p.CubeTo(nan, 1, 2, inf, 3, 3); }, -1},
        {"zero width", 0, 5, [](PathRasterizer& p) { p.MoveTo(0, 0), p.LineTo(5, 5), p.LineTo(0, 5); }, 0},
        {"negative size", -3, -5, [](PathRasterizer& p) { p.MoveTo(0, 0), p.LineTo(5, 5), p.LineTo(0, 5); }, 0},
    };
    for (const auto& c : cases) {
        Mask m = rasterize(c.W, c.H, c.Path);
        EXPECT_TRUE(m.Valid()) << c.Name;
        // A negative width counts as 0, and the comparison acts as a factor of 0 or 1, so a height
        // of 0 or less also expects width 0.
        EXPECT_EQ(m.W, std::max<std::ptrdiff_t>(c.W, 0) * (c.H > 0)) << c.Name;
        if (c.Area >= 0) EXPECT_NEAR(coverageSum(m), c.Area, 0.01) << c.Name;
    }
    // More points than one outline holds: the first ones are drawn.
    Mask many = rasterize(10, 10, [](PathRasterizer& p) {
        // Every round adds the same square in the same direction, so (5, 5) is full as long as at
        // least one whole square is kept.
        for (int i = 0; i < 20000; i++) p.MoveTo(0, 0), p.LineTo(10, 0), p.LineTo(10, 10), p.LineTo(0, 10);
    });
    EXPECT_EQ(many.At(5, 5), 255);
}

TEST(RoundRect, CoverageMatchesTheAnalyticArea) {
    struct Case {
        std::ptrdiff_t W, H;
        float R;
    };
    const std::vector<Case> cases = {
        {10, 10, 0}, {10, 10, 2}, {10, 10, 5}, {40, 20, 4}, {40, 20, 10}, {100, 36, 8},
        {36, 100, 18}, {64, 64, 31.5f}, {200, 40, 12}, {24, 24, 6}, {300, 300, 150},
    };
    for (const auto& c : cases) {
        // The corners lose four r x r squares less one full circle. For 10 x 10 with r = 5 that is
        // 100 - 21.46 = 78.54, the area of the circle itself. The formula needs r to be at most
        // half the shorter side, as in all these cases, because RoundRect limits it there.
        double want = double(c.W) * double(c.H) - (4 - std::numbers::pi) * c.R * c.R;
        double got = coverageSum(RoundRect(c.W, c.H, c.R));
        EXPECT_NEAR(got, want, want * 0.005) << c.W << "x" << c.H << " r " << c.R;
    }
}

TEST(RoundRect, EdgeCases) {
    EXPECT_EQ(RoundRect(10, 4, 50), RoundRect(10, 4, 2)) << "the radius is limited to half the shorter side";
    // Shows that the equality above can fail: a slightly smaller radius already changes the mask.
    EXPECT_NE(RoundRect(10, 4, 50), RoundRect(10, 4, 1.5f));
    for (float r : {0.0f, -3.0f, std::nanf("")}) {
        Mask square = RoundRect(7, 5, r);
        EXPECT_EQ(square.A, std::vector<uint8_t>(35, 255)) << "radius " << r;
    }
    Mask m = RoundRect(20, 12, 4);
    EXPECT_LT(m.At(0, 0), 40) << "corners are cut";
    // Column 10 lies on the straight part of the top edge, which runs from x = 4 to 16.
    EXPECT_EQ(m.At(10, 0), 255);
    EXPECT_EQ(m.At(0, 6), 255);
    // Mirror symmetric both ways.
    for (std::ptrdiff_t y = 0; y < m.H; y++)
        for (std::ptrdiff_t x = 0; x < m.W; x++) {
            EXPECT_NEAR(m.At(x, y), m.At(m.W - 1 - x, y), 1);
            EXPECT_NEAR(m.At(x, y), m.At(x, m.H - 1 - y), 1);
        }
    EXPECT_EQ(RoundRect(0, 10, 3).W, 0);
}

TEST(Ring, IsAnOutlineOnePixelWide) {
    Mask ring = Ring(20, 12, 4);
    Mask fill = RoundRect(20, 12, 4);
    EXPECT_EQ(ring.At(10, 0), 255);
    EXPECT_EQ(ring.At(0, 6), 255);
    EXPECT_EQ(ring.At(19, 6), 255);
    EXPECT_EQ(ring.At(10, 11), 255);
    EXPECT_EQ(ring.At(10, 1), 0);
    EXPECT_EQ(ring.At(10, 6), 0);
    // Ring only scales the values of the filled shape down, so no pixel may exceed it.
    for (size_t i = 0; i < ring.A.size(); i++) EXPECT_LE(ring.A[i], fill.A[i]);
    // About the perimeter in area.
    double perimeter = 2 * (20 + 12) - (8 - 2 * std::numbers::pi) * 3.5;
    // The ring's middle line runs half a pixel inside the edge, which shortens the four sides by 4
    // in all and gives the corners radius 3.5: about 58 - 4 = 54.
    EXPECT_NEAR(coverageSum(ring), perimeter - 4, 4);

    struct Tiny {
        std::ptrdiff_t W, H;
        float R;
    };
    for (auto t : std::vector<Tiny>{{2, 10, 3}, {1, 1, 0}, {2, 2, 1}, {10, 2, 9}, {0, 5, 1}})
        EXPECT_EQ(Ring(t.W, t.H, t.R), RoundRect(t.W, t.H, t.R)) << t.W << "x" << t.H << ": nothing cut out";
    // Three pixels: the inner shape is one pixel.
    Mask three = Ring(3, 3, 0);
    // The inner shape is 1 x 1, its radius held at 0 instead of -1, and clears just the centre.
    EXPECT_EQ(three.At(1, 1), 0);
    EXPECT_EQ(three.At(0, 0), 255);
}

}  // namespace
}  // namespace glide
