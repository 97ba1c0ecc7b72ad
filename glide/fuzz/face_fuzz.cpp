// Any bytes through the font reader and the drawing operations. The input
// picks a built-in font and patches bytes of it (or, with a flag, is a font
// file of its own), a size and a line of text; the face must render it or
// fail with the library's error. The same bytes then drive surface
// operations (fills, clips, masks, shapes, paths) on a surface whose row
// padding must stay untouched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "design/fonts.h"
#include "glide/face.h"
#include "glide/raster.h"
#include "glide/shapes.h"
#include "glide/surface.h"

namespace {

using namespace glide;

void check(bool ok) {
    if (!ok) std::abort();
}

// Reads the input front to back; past the end every read is zero.
struct Bytes {
    std::span<const uint8_t> D;
    size_t I = 0;
    uint8_t U8() { return I < D.size() ? D[I++] : 0; }
    int S8() { return int(int8_t(U8())); }
    uint32_t U32() { return uint32_t(U8()) | uint32_t(U8()) << 8 | uint32_t(U8()) << 16 | uint32_t(U8()) << 24; }
    float F32() {
        uint32_t v = U32();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    bool Done() const { return I >= D.size(); }
};

Mask fontPart(Bytes& in) {
    const uint8_t flags = in.U8();
    const double px = 1 + in.U8() / 4.0;
    std::string text;
    for (size_t n = in.U8() % 65; n > 0; n--) text += char(in.U8());
    static const std::span<const uint8_t> fonts[] = {design::NunitoRegular, design::NunitoSemiBold,
                                                     design::NunitoBold, design::JetBrainsMonoRegular};
    std::vector<uint8_t> font;
    if (flags & 4) {
        font.assign(in.D.begin() + std::ptrdiff_t(in.I), in.D.end());
    } else {
        auto base = fonts[flags & 3];
        font.assign(base.begin(), base.end());
        // Up to 16 patches of three offset bytes and a value.
        for (int k = 0; k < 16 && !in.Done(); k++) {
            size_t at = (size_t(in.U8()) | size_t(in.U8()) << 8 | size_t(in.U8()) << 16) % font.size();
            font[at] = in.U8();
        }
    }
    auto face = NewFace(font, px);
    if (!face) {
        check(face.error().Message().starts_with("glide: font: "));
        return {};
    }
    Face& f = **face;
    const bool tabular = flags & 8;
    Mask m = f.render(text, tabular);
    check(m.Valid());
    check(m.H == f.Height());
    check(f.Ascent() >= 0 && f.Height() >= f.Ascent());
    if (!tabular && m.W < (int64_t(1) << 26) / std::max(1, f.Height())) check(m.W == f.Measure(text));
    check(f.Render(text) == f.Render(text) || tabular);
    return m;
}

void surfacePart(Bytes& in, const Mask& text) {
    constexpr std::ptrdiff_t W = 37, H = 23, Stride = 41;
    constexpr uint32_t pad = 0xa5a5a5a5;
    std::vector<uint32_t> mem(Stride * H, pad);
    auto s = *SurfaceOver({reinterpret_cast<uint8_t*>(mem.data()), mem.size() * 4}, W, H, Stride);
    s.Clear(Colour(0xff000000));
    std::vector<ClipRestore> clips;
    in.I = 0;  // the same bytes again, read as operations
    for (int ops = 0; ops < 64 && !in.Done(); ops++) {
        const uint8_t op = in.U8();
        const Rect r{in.S8(), in.S8(), in.S8(), in.S8()};
        const Colour c(in.U32());
        const uint8_t alpha = in.U8();
        switch (op % 12) {
        case 0: s.Fill(r, c); break;
        case 1: s.BlendFill(r, c, alpha); break;
        case 2: s.SetClip(r); break;
        case 3: s.ClearClip(); break;
        case 4: clips.push_back(s.PushClip(r)); break;
        case 5:
            if (!clips.empty()) clips.pop_back();
            break;
        case 6: s.MarkDirty(r); break;
        case 7: s.takeDirty(); break;
        case 8: s.DrawMaskAlpha(r.X0, r.Y0, text, c, alpha); break;
        case 9: s.DrawMaskAlpha(r.X0, r.Y0, RoundRect(r.X1 & 63, r.Y1 & 63, in.F32()), c, alpha); break;
        case 10: s.DrawMask(r.X0, r.Y0, Ring(r.X1 & 63, r.Y1 & 63, float(in.S8()) / 4), c); break;
        case 11: {
            Mask path = rasterize(r.X1 & 63, r.Y1 & 63, [&](PathRasterizer& p) {
                for (int steps = in.U8() % 16; steps > 0; steps--) {
                    switch (in.U8() % 4) {
                    case 0: p.MoveTo(in.F32(), in.F32()); break;
                    case 1: p.LineTo(float(in.S8()), float(in.S8())); break;
                    case 2: p.CubeTo(in.F32(), float(in.S8()), float(in.S8()), in.F32(), float(in.S8()), float(in.S8())); break;
                    case 3: p.ClosePath(); break;
                    }
                }
            });
            check(path.Valid());
            s.DrawMaskAlpha(r.X0, r.Y0, path, c, alpha);
            break;
        }
        }
        // The clip and the dirty rectangle stay inside the surface.
        check(s.Clip().Intersect(s.Bounds()) == s.Clip() || s.Clip().Empty());
        check(s.Dirty().Intersect(s.Bounds()) == s.Dirty() || s.Dirty().Empty());
    }
    while (!clips.empty()) clips.pop_back();  // innermost first
    for (std::ptrdiff_t y = 0; y < H; y++)
        for (std::ptrdiff_t x = W; x < Stride; x++) check(mem[size_t(y * Stride + x)] == pad);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{{data, size}};
    Mask text = fontPart(in);
    surfacePart(in, text);
    return 0;
}
