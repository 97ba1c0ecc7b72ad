/*
 * Checks rectangles, surfaces, blits, blending and masks against results worked out by hand or by
 * a plain formula. The surface tests draw through a Canvas, whose Surface writes into the Canvas's
 * own vector, then compare pixels, the dirty rectangle and, in some tests, the padding words.
 * Dirty regions add up until takeDirty and a clip stays until it is replaced, so the order of
 * calls within a test matters, and tables whose cases must not affect one another build a new
 * Canvas per case. The blend tests call the lane and row helpers directly over whole ranges of
 * input.
 */
#include "glide/surface.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "glide/blend.h"
#include "glide/mask.h"

namespace glide {
namespace {

// Pixel memory with a known pattern in the row padding, so that writes past
// a row show.
struct Canvas {
    static constexpr uint32_t pad = 0x5a5a5a5a;
    std::vector<uint32_t> Mem;
    Surface S;
    // All of Mem starts as padding, then the first w words of each row take the fill. With w 8 and
    // stride 11, three padding words are left at the end of each row.
    Canvas(std::ptrdiff_t w, std::ptrdiff_t h, std::ptrdiff_t stride, uint32_t fill = 0xff000000)
        : Mem(size_t(stride * h), pad) {
        for (std::ptrdiff_t y = 0; y < h; y++)
            for (std::ptrdiff_t x = 0; x < w; x++) Mem[size_t(y * stride + x)] = fill;
        // S draws into Mem's storage, so Mem must not be reallocated afterwards, and a copied
        // Canvas would go on drawing into the first one's pixels. The result is dereferenced
        // unchecked, so callers must pass a geometry that SurfaceOver accepts, with stride at
        // least w.
        S = *SurfaceOver({reinterpret_cast<uint8_t*>(Mem.data()), Mem.size() * 4}, w, h, stride);
    }
    // Reads Mem directly, since the padding lies outside the surface's width. When the stride
    // equals the width there is nothing to compare and the answer is true.
    bool PadIntact() const {
        for (std::ptrdiff_t y = 0; y < S.H(); y++)
            for (std::ptrdiff_t x = S.W(); x < S.Stride(); x++)
                if (Mem[size_t(y * S.Stride() + x)] != pad) return false;
        return true;
    }
};

TEST(Rect, Arithmetic) {
    const Rect a{0, 0, 10, 10}, b{5, 5, 20, 20}, far{30, 30, 40, 40};
    // The expected Rect needs its own parentheses: the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(a.Intersect(b), (Rect{5, 5, 10, 10}));
    EXPECT_EQ(a.Intersect(far), Rect{});
    EXPECT_EQ(a.Intersect(Rect{10, 0, 20, 10}), Rect{}) << "touching edges share no pixel";
    EXPECT_EQ(a.Union(b), (Rect{0, 0, 20, 20}));
    EXPECT_EQ(Rect{}.Union(Rect{1, 1, 2, 2}), (Rect{1, 1, 2, 2}));
    EXPECT_EQ((Rect{1, 1, 2, 2}).Union(Rect{7, 7, 7, 9}), (Rect{1, 1, 2, 2})) << "an empty side adds nothing";
    EXPECT_EQ(a.Inset(2), (Rect{2, 2, 8, 8}));
    // Five off each side of a 10 x 10 rectangle leaves no area, and the result is the zero Rect
    // rather than {5, 5, 5, 5}.
    EXPECT_EQ(a.Inset(5), Rect{});
    EXPECT_EQ(a.Inset(-1), (Rect{-1, -1, 11, 11}));
    EXPECT_TRUE(a.Contains(0, 0));
    // Rectangles are half-open: X1 and Y1 are the first column and row outside, so 9 is in and 10
    // is out.
    EXPECT_TRUE(a.Contains(9, 9));
    EXPECT_FALSE(a.Contains(10, 5));
    EXPECT_FALSE(a.Contains(-1, 5));
    EXPECT_TRUE((Rect{3, 3, 3, 9}).Empty());
    // A right edge left of the left edge counts as empty too, not as a negative width.
    EXPECT_TRUE((Rect{3, 3, 2, 9}).Empty());
    EXPECT_EQ(XYWH(2, 3, 4, 5), (Rect{2, 3, 6, 8}));
    EXPECT_EQ(XYWH(2, 3, 4, 5).Dx(), 4);
    EXPECT_EQ(XYWH(2, 3, 4, 5).Dy(), 5);
}

TEST(SurfaceOver, ChecksTheMemoryHoldsThePixels) {
    std::vector<uint32_t> mem(100);
    auto bytes = [&](size_t n) { return std::span<uint8_t>(reinterpret_cast<uint8_t*>(mem.data()), n); };
    struct Case {
        size_t Bytes;
        std::ptrdiff_t W, H, Stride;
        const platform::Error* Err;
    };
    // The memory needed is 4 * (Stride * (H - 1) + W) bytes: 4 * (12 * 9 + 10) = 472 for the
    // second case, and one byte less must fail. The two cases with the largest ptrdiff_t ask for a
    // byte count that this type cannot hold, and they must still be refused as too small instead
    // of wrapping round to a count that fits.
    const std::vector<Case> cases = {
        {400, 10, 10, 10, nullptr},
        // The last row needs only its own width, not a whole stride.
        {4 * (12 * 9 + 10), 10, 10, 12, nullptr},
        {4 * (12 * 9 + 10) - 1, 10, 10, 12, &ErrSurfaceMemoryTooSmall},
        {396, 10, 10, 10, &ErrSurfaceMemoryTooSmall},
        {400, 0, 0, 0, nullptr},
        {400, 10, 1, 9, &ErrSurfaceGeometry},
        {400, -1, 1, 4, &ErrSurfaceGeometry},
        {400, 1, std::numeric_limits<std::ptrdiff_t>::max(), 1, &ErrSurfaceMemoryTooSmall},
        {400, 1, 2, std::numeric_limits<std::ptrdiff_t>::max(), &ErrSurfaceMemoryTooSmall},
    };
    for (const auto& c : cases) {
        auto s = SurfaceOver(bytes(c.Bytes), c.W, c.H, c.Stride);
        SCOPED_TRACE(testing::Message() << c.Bytes << " bytes " << c.W << "x" << c.H << "/" << c.Stride);
        if (c.Err) {
            // The fatal form leaves the test here, because the next line reads an error that
            // exists only on failure.
            ASSERT_FALSE(s);
            EXPECT_TRUE(s.error().Is(*c.Err)) << s.error().Message();
        } else {
            ASSERT_TRUE(s) << s.error().Message();
            EXPECT_EQ(s->Bounds(), (Rect{0, 0, c.W, c.H}));
        }
    }
    EXPECT_EQ(ErrSurfaceMemoryTooSmall.Message(), "glide: surface memory too small");
    // One byte past the start of a uint32_t array is off the 4-byte boundary. The 300 bytes are
    // far more than the 16 that 2 x 2 pixels need, so only the alignment can be the cause of the
    // refusal.
    auto odd = SurfaceOver({reinterpret_cast<uint8_t*>(mem.data()) + 1, 300}, 2, 2, 2);
    EXPECT_FALSE(odd) << "pixels must be 32-bit aligned";
}

TEST(Surface, FillClipsMarksDirtyAndKeepsThePadding) {
    Canvas c(8, 6, 11);
    c.S.Fill({2, 1, 5, 3}, Colour(0x12345678));
    EXPECT_EQ(c.S.Dirty(), (Rect{2, 1, 5, 3}));
    // Looks at the pixels outside the rectangle as well, so a fill one row or column too wide
    // would show.
    for (std::ptrdiff_t y = 0; y < 6; y++)
        for (std::ptrdiff_t x = 0; x < 8; x++)
            EXPECT_EQ(c.S.At(x, y).ARGB(), (Rect{2, 1, 5, 3}).Contains(x, y) ? 0x12345678u : 0xff000000u)
                << x << "," << y;
    c.S.Clear(Colour(0x00000001));
    EXPECT_EQ(c.S.At(7, 5).ARGB(), 1u) << "the alpha byte is stored as it is";
    // Clear has marked the whole surface. Taking the dirty region also empties it, which the later
    // checks in this test depend on.
    EXPECT_EQ(c.S.takeDirty(), c.S.Bounds());
    EXPECT_TRUE(c.S.Dirty().Empty());
    EXPECT_TRUE(c.PadIntact());

    c.S.SetClip({4, 4, 100, 100});
    EXPECT_EQ(c.S.Clip(), (Rect{4, 4, 8, 6})) << "the clip lies inside the bounds";
    c.S.Fill({0, 0, 3, 3}, Colour(0xffffffff));
    EXPECT_TRUE(c.S.Dirty().Empty()) << "a fill outside the clip touches nothing";
    // Reaches past the surface on all sides and is cut to the clip. Pixel (3, 4), just left of the
    // clip, keeps the 1 from the Clear above.
    c.S.Fill({-5, -5, 50, 50}, Colour(0xffffffff));
    EXPECT_EQ(c.S.Dirty(), (Rect{4, 4, 8, 6}));
    EXPECT_EQ(c.S.At(3, 4).ARGB(), 1u);
    EXPECT_EQ(c.S.At(4, 4).ARGB(), 0xffffffffu);
    EXPECT_TRUE(c.PadIntact());
}

TEST(Surface, BlitCopiesExactlyWithinTheClip) {
    // A 3 x 2 source whose pixels name their place (alpha bytes differ too).
    Canvas src(3, 2, 5);
    // The top digit is the row plus one and the low digits are the column, so the pixel at column
    // 2 of row 1 is 0x20000002. No two source pixels are equal, and a shifted copy cannot pass.
    for (std::ptrdiff_t y = 0; y < 2; y++)
        for (std::ptrdiff_t x = 0; x < 3; x++) src.Mem[size_t(y * 5 + x)] = 0x10000000u * uint32_t(y + 1) + uint32_t(x);
    struct Case {
        const char* Name;
        std::ptrdiff_t X, Y;
        Rect Clip;  // empty: none
        Rect Want;  // where the source lands
    };
    const Case cases[] = {
        {"inside", 2, 1, {}, {2, 1, 5, 3}},
        {"past the top-left corner", -1, -1, {}, {0, 0, 2, 1}},
        {"past the bottom-right corner", 6, 5, {}, {6, 5, 8, 6}},
        {"wholly outside", 8, 0, {}, {}},
        {"cut by the clip", 2, 1, {3, 0, 8, 2}, {3, 1, 5, 2}},
    };
    for (const Case& c : cases) {
        Canvas dst(8, 6, 11);
        // An empty Clip in the table means that SetClip is not called, not that an empty clip is
        // set.
        if (!c.Clip.Empty()) dst.S.SetClip(c.Clip);
        dst.S.Blit(c.X, c.Y, src.S);
        EXPECT_EQ(dst.S.Dirty(), c.Want) << c.Name;
        for (std::ptrdiff_t y = 0; y < 6; y++)
            for (std::ptrdiff_t x = 0; x < 8; x++) {
                // Maps the place back into the source. In the last case, with X 2 and Y 1, pixel
                // (3, 1) must hold column 1 of row 0, which is 0x10000001: clipping on the left
                // skips source columns and does not shift them.
                const uint32_t want =
                    c.Want.Contains(x, y) ? 0x10000000u * uint32_t(y - c.Y + 1) + uint32_t(x - c.X) : 0xff000000u;
                EXPECT_EQ(dst.S.At(x, y).ARGB(), want) << c.Name << " at " << x << "," << y;
            }
        EXPECT_TRUE(dst.PadIntact()) << c.Name;
    }
}

TEST(Surface, BlitWithinOneSurfaceReadsBeforeItWrites) {
    // Scrolling a view over the same pixels, down and up, as a list moves.
    for (const std::ptrdiff_t dy : {1, -1}) {
        // Moving down by one must give rows 0, 0, 1, 2. A plain copy from the top would read rows
        // it had already overwritten and give 0, 0, 0, 0. Moving up must give 1, 2, 3, 3.
        Canvas c(4, 4, 4);
        for (size_t i = 0; i < 16; i++) c.Mem[i] = uint32_t(i / 4);  // each row holds its number
        const Surface view = c.S;
        c.S.Blit(0, dy, view);
        for (std::ptrdiff_t y = 0; y < 4; y++) {
            const std::ptrdiff_t from = y - dy;
            // The row with no source row behind it is not written and keeps its own number.
            const uint32_t want = from >= 0 && from < 4 ? uint32_t(from) : uint32_t(y);
            for (std::ptrdiff_t x = 0; x < 4; x++) EXPECT_EQ(c.S.At(x, y).ARGB(), want) << "dy " << dy << " row " << y;
        }
    }
}

TEST(Surface, MarkDirtyGrowsByUnionWithinTheBounds) {
    Canvas c(10, 10, 10);
    struct Step {
        Rect Mark, Dirty;
    };
    // The steps run on one surface and build on each other. A mark outside the bounds or with no
    // width changes nothing. The last one is cut to {6, 7, 10, 8}, and its union with {0, 0, 2, 2}
    // is {0, 0, 10, 8}, which also covers pixels that were not marked.
    const std::vector<Step> steps = {
        {{20, 20, 30, 30}, {}},
        {{-3, -3, 2, 2}, {0, 0, 2, 2}},
        {{5, 5, 5, 8}, {0, 0, 2, 2}},
        {{6, 7, 12, 8}, {0, 0, 10, 8}},
    };
    for (const auto& st : steps) {
        c.S.MarkDirty(st.Mark);
        EXPECT_EQ(c.S.Dirty(), st.Dirty);
    }
}

TEST(Surface, PushClipNestsAndRestoresExactly) {
    Canvas c(10, 10, 10);
    {
        // The returned guard must be kept in a variable, as the clip goes back when it is
        // destroyed. Guards nest by scope, and a pushed rectangle can only narrow the clip in
        // force: {6, 6, 20, 20} inside {2, 2, 8, 8} gives {6, 6, 8, 8}.
        auto outer = c.S.PushClip({2, 2, 8, 8});
        EXPECT_EQ(c.S.Clip(), (Rect{2, 2, 8, 8}));
        {
            auto inner = c.S.PushClip({6, 6, 20, 20});
            EXPECT_EQ(c.S.Clip(), (Rect{6, 6, 8, 8}));
            {
                auto none = c.S.PushClip({0, 0, 3, 3});
                EXPECT_EQ(c.S.Clip(), Rect{}) << "disjoint gives the zero clip";
                c.S.Fill(c.S.Bounds(), Colour(0xffffffff));
                c.S.BlendFill(c.S.Bounds(), Colour(0xffffffff), 255);
                EXPECT_TRUE(c.S.Dirty().Empty()) << "nothing is drawn";
            }
            EXPECT_EQ(c.S.Clip(), (Rect{6, 6, 8, 8}));
            // Restores early, while the guard is still in scope; its destructor runs at the
            // closing brace below.
            inner.Restore();
            EXPECT_EQ(c.S.Clip(), (Rect{2, 2, 8, 8}));
        }
        EXPECT_EQ(c.S.Clip(), (Rect{2, 2, 8, 8})) << "a restored guard does nothing more";
    }
    EXPECT_EQ(c.S.Clip(), c.S.Bounds());
    // Unset stays unset: after the restore, the clip follows the bounds.
    c.S.SetClip({1, 1, 2, 2});
    { auto g = c.S.PushClip({0, 0, 10, 10}); }
    EXPECT_EQ(c.S.Clip(), (Rect{1, 1, 2, 2}));
    c.S.ClearClip();
    EXPECT_EQ(c.S.Clip(), c.S.Bounds());
}

TEST(Blend, LaneDivisionIsExact) {
    for (uint32_t x = 0; x <= 255 * 255; x++) {
        // Two dividends share one word, 16 bits each. The largest, 255 * 255 = 65025, fits in a
        // lane. One lane rises while the other falls, so both see the whole range, and a carry
        // from the low lane into the high one would show.
        uint32_t both = Div255Lanes(x << 16 | (255 * 255 - x));
        ASSERT_EQ(both >> 16, x / 255) << x;
        ASSERT_EQ(both & 0xffff, (255 * 255 - x) / 255) << x;
    }
}

TEST(Blend, CompositeRowIsTheRoundedOverOfEveryPair) {
    // 271 bytes make sixteen blocks of 16, one block of 8 and a tail of 7. The source counts from
    // 0 to 255 and then repeats 0 to 14, so the last 15 bytes go through the shorter paths.
    std::vector<uint8_t> src(256 + 8 + 7), dst(256 + 8 + 7);
    for (uint32_t d = 0; d < 256; d++) {
        // The destination is refilled in each round because CompositeRow writes its result there.
        // The expected value adds 127 before dividing, which rounds to nearest: 1 over 1 is 1 +
        // (254 + 127) / 255 = 2, where truncating would give 1.
        for (uint32_t s = 0; s < src.size(); s++) src[s] = uint8_t(s), dst[s] = uint8_t(d);
        CompositeRow(dst.data(), src.data(), src.size());  // blocks of 16 and 8, and a tail
        for (uint32_t s = 0; s < src.size(); s++)
            ASSERT_EQ(dst[s], (s & 255) + (d * (255 - (s & 255)) + 127) / 255) << s << " over " << d;
    }
}

TEST(Surface, BlendFillValues) {
    struct Case {
        uint32_t Old, C;
        uint8_t Alpha;
        uint32_t Want;
    };
    // A channel becomes (new * alpha + old * (255 - alpha)) / 255, truncated. For the case with
    // alpha 100, red is (64 * 100 + 16 * 155) / 255 = 8880 / 255 = 34, or 0x22.
    const std::vector<Case> cases = {
        {0xff000000, 0xffffffff, 128, 0xff808080},
        {0xff000000, 0x00ffffff, 128, 0xff808080},  // the colour's alpha plays no part
        {0x00123456, 0x00abcdef, 255, 0xffabcdef},  // alpha 255 copies the channels, forces 0xff
        {0xffffffff, 0xff000000, 1, 0xfffefefe},    // (255 * 254) / 255 = 254
        {0xff102030, 0xff405060, 100, 0xff223242},
        {0x80ffffff, 0xff000000, 0, 0x80ffffff},    // alpha 0 leaves the pixel alone
    };
    for (const auto& k : cases) {
        Canvas c(3, 2, 3, k.Old);
        c.S.BlendFill({1, 0, 3, 1}, Colour(k.C), k.Alpha);
        EXPECT_EQ(c.S.At(1, 0).ARGB(), k.Want) << std::hex << k.Old << " " << k.C << " " << int(k.Alpha);
        // The pixels left of and below the filled part must be untouched.
        EXPECT_EQ(c.S.At(0, 0).ARGB(), k.Old);
        EXPECT_EQ(c.S.At(1, 1).ARGB(), k.Old);
        EXPECT_EQ(c.S.Dirty(), k.Alpha ? (Rect{1, 0, 3, 1}) : Rect{});
    }
    // Every channel value and opacity against the formula itself.
    Canvas c(256, 1, 256);
    // Steps of 5 take in both ends, 0 and 255. The pixels are set again for each opacity, since
    // the fill has blended over them. They start opaque, so the expected 0xff alpha holds at
    // opacity 0 too, where nothing is written.
    for (uint32_t alpha = 0; alpha < 256; alpha += 5) {
        for (uint32_t v = 0; v < 256; v++) c.Mem[v] = 0xff000000 | v << 16 | (255 - v) << 8 | v;
        c.S.BlendFill(c.S.Bounds(), Colour(0xff20c0ff), uint8_t(alpha));
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t r = (0x20 * alpha + v * (255 - alpha)) / 255;
            uint32_t g = (0xc0 * alpha + (255 - v) * (255 - alpha)) / 255;
            uint32_t b = (0xff * alpha + v * (255 - alpha)) / 255;
            ASSERT_EQ(c.Mem[v], 0xff000000 | r << 16 | g << 8 | b) << alpha << " " << v;
        }
    }
}

TEST(Lerp, Values) {
    struct Case {
        uint32_t A, B;
        float T;
        uint32_t Want;
    };
    // T is held to the range 0 to 1, a NaN counts as 0, and the result is opaque whatever the
    // alpha of A and B. The last case moves red a quarter of the way from 0 to 100, giving 25, or
    // 0x19.
    const std::vector<Case> cases = {
        {0xff000000, 0xffffffff, 0.5f, 0xff808080},  // 127.5 + 0.5 truncated
        {0xff000000, 0xffffffff, 2.0f, 0xffffffff},
        {0x00102030, 0x00ffffff, 2.0f, 0xffffffff},  // b with an opaque alpha
        {0x00102030, 0x00ffffff, -1.0f, 0xff102030},
        {0x00102030, 0x00ffffff, std::nanf(""), 0xff102030},
        {0xffffffff, 0xff000000, 0.5f, 0xff808080},  // -127.5 + 255 + 0.5 = 128
        {0xff0a0b0c, 0xff0a0b0c, 0.3f, 0xff0a0b0c},
        {0xff000000, 0xff640000, 0.25f, 0xff190000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lerp(Colour(c.A), Colour(c.B), c.T).ARGB(), c.Want) << std::hex << c.A << " " << c.B << " " << c.T;
}

TEST(Surface, DrawMaskAlpha) {
    // One row of coverage 0, 128, 255.
    const Mask m{{0, 128, 255}, 3, 1};
    struct Case {
        uint8_t Alpha;
        uint32_t Want[3];
    };
    // The coverage is first scaled by Alpha, then used as the opacity of the blend. A scaled
    // coverage of 255 stores the colour unchanged, a partial one forces the pixel's alpha to 0xff,
    // and zero writes nothing, so the first pixel keeps 0x11223344 throughout.
    const std::vector<Case> cases = {
        {255, {0x11223344, 0xff808080, 0x00ffffff}},  // full coverage stores the colour, alpha and all
        {128, {0x11223344, 0xff404040, 0xff808080}},  // 128 * 128 / 255 = 64; 255 * 128 / 255 = 128
        {0, {0x11223344, 0xff000000, 0xff000000}},
        {1, {0x11223344, 0xff000000, 0xff010101}},    // 128 * 1 / 255 = 0 leaves the pixel
    };
    for (const auto& k : cases) {
        Canvas c(3, 1, 3, 0x11223344);
        // The list has as many values as Mem already holds; a longer one could move the storage
        // that the surface points into.
        c.Mem = {0x11223344, 0xff000000, 0xff000000};
        c.S.DrawMaskAlpha(0, 0, m, Colour(0x00ffffff), k.Alpha);
        for (int i = 0; i < 3; i++) EXPECT_EQ(c.Mem[i], k.Want[i]) << int(k.Alpha) << " pixel " << i;
        // The dirty rectangle is that of the mask, including its pixel of zero coverage. Alpha 0
        // marks nothing.
        EXPECT_EQ(c.S.Dirty(), k.Alpha ? (Rect{0, 0, 3, 1}) : Rect{});
    }
}

TEST(Surface, DrawMaskIsCutToTheSurfaceAndClip) {
    Mask m = Mask::Sized(4, 4);
    std::fill(m.A.begin(), m.A.end(), 255);
    struct Case {
        std::ptrdiff_t X, Y;
        Rect Clip, Drawn;
    };
    // Drawn is the 4 x 4 mask at X, Y cut by the clip. At (-2, -1) it spans {-2, -1, 2, 3}, of
    // which {0, 0, 2, 3} is left. The last mask overlaps the surface but starts one row below its
    // clip.
    const std::vector<Case> cases = {
        {-2, -1, {0, 0, 6, 5}, {0, 0, 2, 3}},
        {4, 3, {0, 0, 6, 5}, {4, 3, 6, 5}},
        {1, 1, {2, 0, 3, 5}, {2, 1, 3, 5}},
        {10, 10, {0, 0, 6, 5}, {}},
        {1, 1, {5, 0, 6, 1}, {}},
    };
    for (const auto& k : cases) {
        Canvas c(6, 5, 7);
        c.S.SetClip(k.Clip);
        c.S.DrawMask(k.X, k.Y, m, Colour(0xffffffff));
        EXPECT_EQ(c.S.Dirty(), k.Drawn);
        for (std::ptrdiff_t y = 0; y < 5; y++)
            for (std::ptrdiff_t x = 0; x < 6; x++)
                EXPECT_EQ(c.S.At(x, y).ARGB(), k.Drawn.Contains(x, y) ? 0xffffffffu : 0xff000000u);
        EXPECT_TRUE(c.PadIntact());
    }
    // A mask whose bytes do not fill its size draws nothing.
    Canvas c(6, 5, 6);
    // Two bytes stand for a mask that claims 4 x 4 and would need 16.
    c.S.DrawMask(0, 0, Mask{{255, 255}, 4, 4}, Colour(0xffffffff));
    EXPECT_TRUE(c.S.Dirty().Empty());
}

}  // namespace
}  // namespace glide
