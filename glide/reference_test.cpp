// The library beside independent references: FreeType rendering glyphs by
// itself, cairo drawing a line of text, pixman blending.
#include <cairo-ft.h>
#include <cairo.h>
#include <pixman.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "design/fonts.h"
#include "glide/face.h"
#include "glide/surface.h"

namespace glide {
namespace {

// A FreeType face of its own, apart from the one inside Face.
struct ReaderFace {
    FT_Library Lib = nullptr;
    FT_Face Face = nullptr;
    ReaderFace(std::span<const uint8_t> data, double px) {
        FT_Init_FreeType(&Lib);
        FT_New_Memory_Face(Lib, data.data(), FT_Long(data.size()), 0, &Face);
        FT_Set_Char_Size(Face, 0, FT_F26Dot6(std::floor(px * 64 + 0.5)), 72, 72);
    }
    ~ReaderFace() {
        FT_Done_Face(Face);
        FT_Done_FreeType(Lib);
    }
    FT_Pos advance(char c) {
        FT_Load_Char(Face, c, FT_LOAD_NO_HINTING);
        return Face->glyph->advance.x;
    }
};

// The line as FreeType renders each of its glyphs at the pen's phase,
// composited glyph over glyph: src + dst * (255 - src) / 255, rounded.
Mask freetypeLine(ReaderFace& ref, const std::string& s, std::ptrdiff_t ascent, std::ptrdiff_t w,
                  std::ptrdiff_t h) {
    Mask want = Mask::Sized(w, h);
    FT_Pos pen = 0;
    for (char c : s) {
        FT_Load_Char(ref.Face, FT_ULong(c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
        const FT_Pos advance = ref.Face->glyph->advance.x;
        FT_Outline_Translate(&ref.Face->glyph->outline, pen & 63, 0);
        EXPECT_EQ(FT_Render_Glyph(ref.Face->glyph, FT_RENDER_MODE_NORMAL), 0);
        const FT_Bitmap& bm = ref.Face->glyph->bitmap;
        const std::ptrdiff_t left = (pen >> 6) + ref.Face->glyph->bitmap_left;
        const std::ptrdiff_t top = ascent - ref.Face->glyph->bitmap_top;
        for (std::ptrdiff_t y = 0; y < std::ptrdiff_t(bm.rows); y++)
            for (std::ptrdiff_t x = 0; x < std::ptrdiff_t(bm.width); x++)
                if (XYWH(0, 0, w, h).Contains(left + x, top + y)) {
                    uint8_t& d = want.A[size_t((top + y) * w + left + x)];
                    uint32_t src = bm.buffer[y * bm.pitch + x];
                    d = uint8_t(src + (d * (255 - src) + 127) / 255);
                }
        pen += advance;
    }
    return want;
}

TEST(Reference, GlyphsAreFreeTypesOwnRendering) {
    // Glyphs after 0 to 3 spaces land at several phases; "(j" and "fj"
    // overlap; "j" at the start reaches left of the line.
    std::string ascii;
    for (char c = ' '; c <= '~'; c++) ascii += c;
    const std::vector<std::string> lines = {"A", " g", "  @", "   W", "(jig)", "fjord", "j", "%&*", ascii};
    for (double px : {13.0, 15.0, 17.5, 22.0, 30.0}) {
        ReaderFace ref(design::NunitoRegular, px);
        auto f = std::move(*NewFace(design::NunitoRegular, px));
        for (const auto& line : lines) {
            Mask got = f->Render(line);
            ASSERT_EQ(got, freetypeLine(ref, line, f->Ascent(), got.W, got.H)) << "'" << line << "' at " << px << " px";
        }
    }
}

// cairo draws the same line: the same font file and size, unhinted, grey
// anti-aliasing, onto an A8 surface. Glyphs advance by the font reader's
// advances in 1/64 pixel, as a face places them (cairo's own layout adds the
// unrounded advances, which over a line of 60 glyphs drift apart by about a
// tenth of a pixel).
Mask cairoLine(std::span<const uint8_t> data, double px, const std::string& s, int w, int h, int ascent,
               double& advance) {
    ReaderFace ref(data, px);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_font_face_t* cface = cairo_ft_font_face_create_for_ft_face(ref.Face, FT_LOAD_NO_HINTING);
    cairo_set_font_face(cr, cface);
    cairo_set_font_size(cr, std::floor(px * 64 + 0.5) / 64);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, options);
    // Glyph positions from cairo's own metrics.
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
    cairo_scaled_font_text_to_glyphs(font, 0, ascent, s.data(), int(s.size()), &glyphs, &count, nullptr, nullptr,
                                     nullptr);
    cairo_text_extents_t extents;
    cairo_scaled_font_glyph_extents(font, glyphs, count, &extents);
    advance = extents.x_advance;
    ReaderFace metrics(data, px);  // cairo sets sizes and transforms on its own face
    FT_Pos pen = 0;
    for (int i = 0; i < count; i++) {
        glyphs[i].x = double(pen) / 64;
        pen += metrics.advance(s[size_t(i)]);
    }
    // Drawn as outlines, so each glyph lands at its exact sub-pixel place.
    cairo_glyph_path(cr, glyphs, count);
    cairo_set_tolerance(cr, 0.01);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_fill(cr);
    cairo_surface_flush(surface);
    Mask m = Mask::Sized(w, h);
    const uint8_t* px8 = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) m.A[size_t(y * w + x)] = px8[y * stride + x];
    cairo_glyph_free(glyphs);
    cairo_font_options_destroy(options);
    cairo_destroy(cr);
    cairo_font_face_destroy(cface);
    cairo_surface_destroy(surface);
    return m;
}

TEST(Reference, LineOfTextMatchesCairo) {
    struct Case {
        std::span<const uint8_t> Font;
        double Px;
        std::string Text;
    };
    const std::vector<Case> cases = {
        {design::NunitoRegular, 15, "The quick brown fox jumps over the lazy dog, 0123456789."},
        {design::NunitoBold, 32, "Display Heading"},
        {design::NunitoSemiBold, 22, "Title: Wavy jigs @ 50%"},
        {design::JetBrainsMonoRegular, 14, "int main() { return 0; } // mono"},
        {design::NunitoRegular, 30, "Body at scale two"},
    };
    for (const auto& c : cases) {
        auto f = std::move(*NewFace(c.Font, c.Px));
        Mask ours = f->Render(c.Text);
        double advance = 0;
        Mask theirs = cairoLine(c.Font, c.Px, c.Text, int(ours.W), int(ours.H), f->Ascent(), advance);
        EXPECT_NEAR(ours.W, std::ceil(advance), 1) << c.Text << ": the same width, up to the drift";
        int worst = 0;
        double total = 0;
        for (size_t i = 0; i < ours.A.size(); i++) {
            int d = std::abs(int(ours.A[i]) - int(theirs.A[i]));
            worst = std::max(worst, d);
            total += d;
        }
        // cairo samples coverage on 15 rows a pixel, so near-level edges
        // differ by up to about 1/15 of full coverage. (Where glyphs overlap,
        // cairo fills their union while a face composites one over the other;
        // these lines have no overlaps.)
        EXPECT_LE(worst, 24) << c.Text;
        EXPECT_LT(total / double(ours.A.size()), 1.0) << c.Text;
    }
}

TEST(Reference, BlendFillMatchesPixmanOver) {
    std::mt19937 random(7);
    const int w = 64, h = 16;
    for (uint32_t colour : {0xffffffffu, 0xff000000u, 0xffff1e4bu, 0xff2e2e2eu, 0xff123456u}) {
        for (int alpha : {1, 20, 64, 127, 128, 200, 254, 255}) {
            std::vector<uint32_t> ours(w * h), theirs(w * h);
            for (auto& p : ours) p = 0xff000000u | (random() & 0xffffff);
            theirs = ours;
            auto s = *SurfaceOver({reinterpret_cast<uint8_t*>(ours.data()), ours.size() * 4}, w, h, w);
            s.BlendFill(s.Bounds(), Colour(colour), uint8_t(alpha));

            pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, theirs.data(), w * 4);
            auto c16 = [](uint32_t v) { return uint16_t(v * 257); };
            pixman_color_t sc{c16((colour >> 16) & 0xff), c16((colour >> 8) & 0xff), c16(colour & 0xff), 0xffff};
            pixman_color_t mc{0, 0, 0, c16(uint32_t(alpha))};
            pixman_image_t* src = pixman_image_create_solid_fill(&sc);
            pixman_image_t* mask = pixman_image_create_solid_fill(&mc);
            pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, 0, 0, 0, 0, 0, 0, w, h);
            pixman_image_unref(src);
            pixman_image_unref(mask);
            pixman_image_unref(dst);

            for (size_t i = 0; i < ours.size(); i++)
                for (int shift : {0, 8, 16, 24})
                    ASSERT_NEAR(int(ours[i] >> shift & 0xff), int(theirs[i] >> shift & 0xff), 1)
                        << std::hex << colour << std::dec << " at " << alpha << " pixel " << i;
        }
    }
}

}  // namespace
}  // namespace glide
