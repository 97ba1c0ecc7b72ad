// glide_bench: the graphics library beside a peer, in the same run.
//
//   fill:        Surface::Fill of a 720x560 surface, beside std::fill of the
//                same memory (the limit).
//   blend fill:  Surface::BlendFill at opacity 128 over the whole surface,
//                beside pixman's OVER of a solid colour through a solid mask.
//   render warm: Face::Render of a 60-character Body line (Nunito Regular,
//                15 px) with its glyphs cached, beside cairo drawing the same
//                line (same font file and size, unhinted, grey) to an A8
//                surface with its glyph cache warm.
//   render cold: the first Render of that line on a fresh face, beside cairo's
//                first drawing with a fresh font face.
// Prints the median of several rounds for each, and the peer's time over ours
// (above 1: ours is faster).
//
//   glide_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <cairo-ft.h>
#include <cairo.h>
#include <pixman.h>

#include "design/fonts.h"
#include "glide/face.h"
#include "glide/surface.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 720, H = 560;
const std::string line = "The quick brown fox jumps over the lazy dog, twice: 0123456.";

// Nanoseconds per call: the median over rounds of the mean over `n` calls.
double timeIt(int rounds, int n, const std::function<void()>& fn) {
    std::vector<double> per;
    for (int r = 0; r < rounds; r++) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; i++) fn();
        per.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n);
    }
    std::sort(per.begin(), per.end());
    return per[per.size() / 2];
}

void report(const char* name, double ours, const char* peer, double theirs) {
    std::printf("%-12s ours %11.0f ns   %-26s %11.0f ns   peer/ours %.2f\n", name, ours, peer, theirs, theirs / ours);
}

// cairo set up as a face is: unhinted, grey anti-aliasing, unrounded metrics.
struct CairoText {
    FT_Library Lib = nullptr;
    FT_Face Face = nullptr;
    cairo_font_face_t* Cface = nullptr;
    cairo_surface_t* Surface = nullptr;
    cairo_t* Cr = nullptr;
    CairoText(int w, int h) {
        FT_Init_FreeType(&Lib);
        FT_New_Memory_Face(Lib, design::NunitoRegular.data(), FT_Long(design::NunitoRegular.size()), 0, &Face);
        Cface = cairo_ft_font_face_create_for_ft_face(Face, FT_LOAD_NO_HINTING);
        Surface = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
        Cr = cairo_create(Surface);
        cairo_set_font_face(Cr, Cface);
        cairo_set_font_size(Cr, 15);
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        cairo_set_font_options(Cr, o);
        cairo_font_options_destroy(o);
    }
    ~CairoText() {
        cairo_destroy(Cr);
        cairo_surface_destroy(Surface);
        cairo_font_face_destroy(Cface);
        FT_Done_Face(Face);
        FT_Done_FreeType(Lib);
    }
    void Draw(const std::string& s) {
        cairo_set_operator(Cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(Cr);
        cairo_set_operator(Cr, CAIRO_OPERATOR_OVER);
        cairo_move_to(Cr, 0, 16);
        cairo_show_text(Cr, s.c_str());
        cairo_surface_flush(Surface);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: glide_bench [ROUNDS]\n");
        return 2;
    }
    std::vector<uint32_t> mem(size_t(W) * H);
    auto s = *glide::SurfaceOver({reinterpret_cast<uint8_t*>(mem.data()), mem.size() * 4}, W, H, W);

    uint32_t colour = 0xff102030;
    double ours = timeIt(rounds, 200, [&] { s.Fill(s.Bounds(), glide::Colour(colour++)); });
    double theirs = timeIt(rounds, 200, [&] { std::fill(mem.begin(), mem.end(), colour++); });
    report("fill", ours, "std::fill", theirs);

    s.Clear(glide::Colour(0xff222222));
    ours = timeIt(rounds, 50, [&] { s.BlendFill(s.Bounds(), glide::Colour(0xffff1e4b), 128); });
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, mem.data(), W * 4);
    pixman_color_t sc{0xffff, 0x1e1e, 0x4b4b, 0xffff}, mc{0, 0, 0, 0x8080};
    pixman_image_t* src = pixman_image_create_solid_fill(&sc);
    pixman_image_t* mask = pixman_image_create_solid_fill(&mc);
    theirs = timeIt(rounds, 50, [&] { pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, 0, 0, 0, 0, 0, 0, W, H); });
    pixman_image_unref(src);
    pixman_image_unref(mask);
    pixman_image_unref(dst);
    report("blend fill", ours, "pixman OVER", theirs);

    auto face = std::move(*glide::NewFace(design::NunitoRegular, 15));
    const glide::Mask first = face->Render(line);
    std::printf("(the line: %zu characters, %td x %td pixels)\n", line.size(), first.W, first.H);
    size_t sink = 0;
    ours = timeIt(rounds, 2000, [&] { sink += face->Render(line).A.size(); });
    CairoText warm(int(first.W) + 2, int(first.H));
    warm.Draw(line);
    theirs = timeIt(rounds, 2000, [&] { warm.Draw(line); });
    report("render warm", ours, "cairo show_text to A8", theirs);

    // A fresh face per round, made before the clock starts: its first render.
    std::vector<double> cold;
    for (int r = 0; r < rounds; r++) {
        auto f = std::move(*glide::NewFace(design::NunitoRegular, 15));
        auto t0 = Clock::now();
        sink += f->Render(line).A.size();
        cold.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    std::sort(cold.begin(), cold.end());
    ours = cold[cold.size() / 2];
    std::vector<double> cairoCold;
    for (int r = 0; r < rounds; r++) {
        CairoText fresh(int(first.W) + 2, int(first.H));
        auto t0 = Clock::now();
        fresh.Draw(line);
        cairoCold.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    std::sort(cairoCold.begin(), cairoCold.end());
    report("render cold", ours, "cairo first show_text", cairoCold[cairoCold.size() / 2]);
    return sink == 0;
}
