// Writes sample sheets into the build folder for people to look at: the
// theme's five faces at scale 1 and 2, rounded rectangles and rings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "design/fonts.h"
#include "glide/face.h"
#include "glide/png.h"
#include "glide/shapes.h"
#include "glide/surface.h"

namespace glide {
namespace {

// Mem owns the pixels and S only views them, so the two must stay together: the S of a copied
// Sheet would still point into the first one's Mem.
struct Sheet {
    std::vector<uint32_t> Mem;
    Surface S;
    Sheet(std::ptrdiff_t w, std::ptrdiff_t h) : Mem(size_t(w * h)) {
        S = *SurfaceOver({reinterpret_cast<uint8_t*>(Mem.data()), Mem.size() * 4}, w, h, w);
        S.Clear(Background);
    }
};

// The checks cover only that the five faces load and the PNG is written; how the sheet looks is
// left to the eye. y is the top of the next free band and moves down as things are drawn.
TEST(SampleSheet, FacesAndShapes) {
    for (int scale : {1, 2}) {
        struct Line {
            const char* Name;
            std::span<const uint8_t> Font;
            double Px;
            const char* Text;
        };
        const std::vector<Line> lines = {
            {"Display", design::NunitoBold, 32, "Display: Zem web reader"},
            {"Title", design::NunitoSemiBold, 22, "Title: The quick brown fox (jumps) 0123456789"},
            {"Body", design::NunitoRegular, 15,
             "Body: Pack my box with five dozen liquor jugs. \xe2\x80\x9cQuotes\xe2\x80\x9d, \xc3\xa9t\xc3\xa9, 12:45"},
            {"Label", design::NunitoSemiBold, 15, "Label: Open address \xe2\x80\x94 Go"},
            {"Mono", design::JetBrainsMonoRegular, 14, "Mono: int main() { return 0; } // 0O1lI"},
        };
        Sheet sheet(760 * scale, 420 * scale);
        Surface& s = sheet.S;
        std::ptrdiff_t y = 12 * scale;
        for (const auto& l : lines) {
            // The face is made at the scaled size, not enlarged afterwards: 15 px body text at
            // scale 2 is rendered as a 30 px face.
            auto f = NewFace(l.Font, l.Px * scale);
            ASSERT_TRUE(f) << f.error().Message();
            Mask m = (*f)->Render(l.Text);
            s.DrawMask(16 * scale, y, m, TextPrimary);
            y += m.H + 8 * scale;
        }
        // Tabular digits under proportional ones, in the secondary colour.
        auto body = std::move(*NewFace(design::NunitoRegular, 15.0 * scale));
        s.DrawMask(16 * scale, y, body->render("1111 8888 tabular", true), TextSecondary);
        y += body->Height() + 12 * scale;

        // Rounded rectangles and rings of several radii; a translucent fill over
        // an accent bar.
        std::ptrdiff_t x = 16 * scale;
        // Each step is 80 + 10 units wide, so the seventh shape ends at 16 + 6 * 90 + 80 = 636 of
        // 760. Radius 22 is half the height of 44 and gives semicircular ends.
        for (float r : {0.0f, 2.0f, 4.0f, 8.0f, 10.0f, 16.0f, 22.0f}) {
            const std::ptrdiff_t w = 80 * scale, h = 44 * scale;
            s.DrawMask(x, y, RoundRect(w, h, r * float(scale)), Surface2);
            s.DrawMaskAlpha(x, y, Ring(w, h, r * float(scale)), Edge, EdgeAlpha);
            s.DrawMask(x, y + h + 10 * scale, Ring(w, h, r * float(scale)), Accent);
            s.DrawMask(x + 8 * scale, y + 8 * scale, body->Render(std::to_string(int(r))), TextPrimary);
            x += w + 10 * scale;
        }
        // Two rows of 44 with a gap of 10 after each.
        y += 2 * 44 * scale + 20 * scale;
        s.Fill(XYWH(16 * scale, y, 300 * scale, 20 * scale), Accent);
        // Starts halfway down the 20-unit bar, so its upper half blends over the accent and its
        // lower half over the background.
        s.BlendFill(XYWH(16 * scale, y + 10 * scale, 300 * scale, 20 * scale), Foreground, 128);
        s.DrawMask(340 * scale, y, RoundRect(20 * scale, 20 * scale, 10 * scale), Accent);
        s.DrawMask(370 * scale, y, Ring(20 * scale, 20 * scale, 10 * scale), TextPrimary);

        // The scale is part of the name, or the second sheet would overwrite the first.
        const std::string path = std::string(ZEM_SAMPLE_DIR) + "/glide_sample_sheet_scale" + std::to_string(scale) + ".png";
        auto written = WritePNG(s, path);
        EXPECT_TRUE(written) << written.error().Message();
    }
}

}  // namespace
}  // namespace glide
