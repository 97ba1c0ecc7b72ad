#include "glide/face.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include FT_OUTLINE_H

#include "glide/blend.h"
#include "glide/errorf.h"
#include "glide/utf8.h"

namespace glide {
namespace {

// FreeType's own texts for its error codes.
struct ReaderError {
    int code;
    const char* message;
};
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
constexpr ReaderError readerErrors[] =
#include FT_ERRORS_H

const char readerDomain = 0;

// The font reader's error as an error value of its own code, wrapped in the
// library's "font: " text.
platform::Error fontError(FT_Error code) {
    const char* text = "unknown error";
    for (const auto& e : readerErrors)
        if (e.message && e.code == FT_ERROR_BASE(code)) text = e.message;
    auto reader = platform::Error::Coded(&readerDomain, code, text);
    return wrapf(reader, "font: {}", reader.Message());
}

// Sizes beyond this are refused; the reader takes sizes below 2^16 pixels.
constexpr double MaxPixels = 16384;
// No line mask is made larger than this many bytes: the rest of a longer
// line is cut off.
constexpr int64_t MaxLineBytes = int64_t(1) << 26;
// Advances beyond this many 1/64 pixel (in either direction) are limited to
// it, so that sums over a line cannot overflow.
constexpr int64_t MaxAdvance = int64_t(1) << 24;

bool isDigit(char32_t r) { return r >= '0' && r <= '9'; }

int64_t ceilPixels(int64_t fixed) { return (fixed + 63) >> 6; }

}  // namespace

platform::Result<std::unique_ptr<Face>> NewFace(std::span<const uint8_t> data, double px) {
    if (!(px > 0) || px > MaxPixels) return platform::Fail(errorf("font: invalid size {}", px));
    std::unique_ptr<Face> f(new Face());
    f->data_.assign(data.begin(), data.end());
    if (FT_Error err = FT_Init_FreeType(&f->library_)) {
        f->library_ = nullptr;
        return platform::Fail(fontError(err));
    }
    if (FT_Error err = FT_New_Memory_Face(f->library_, f->data_.data(), FT_Long(f->data_.size()), 0, &f->face_)) {
        f->face_ = nullptr;
        return platform::Fail(fontError(err));
    }
    if (!FT_IS_SCALABLE(f->face_)) return platform::Fail(fontError(FT_Err_Invalid_File_Format));
    const FT_F26Dot6 size = FT_F26Dot6(std::floor(px * 64 + 0.5));
    if (FT_Error err = FT_Set_Char_Size(f->face_, 0, size, 72, 72)) return platform::Fail(fontError(err));
    // The metrics unrounded: rounding before adding would cut off the tops or
    // bottoms of glyphs that reach the font's limits.
    const FT_Fixed yScale = f->face_->size->metrics.y_scale;
    f->ascender_ = std::clamp<int64_t>(FT_MulFix(f->face_->ascender, yScale), 0, MaxAdvance);
    f->descender_ = std::clamp<int64_t>(-FT_MulFix(f->face_->descender, yScale), 0, MaxAdvance);
    // No glyph image is made larger than eight times the size (a broken font
    // could otherwise ask for a gigabyte).
    f->maxGlyphPixels_ = int32_t(std::ceil(px)) * 8 + 64;
    f->kerns_ = FT_HAS_KERNING(f->face_);
    return f;
}

Face::~Face() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
}

int Face::ascentLocked() const { return int(ceilPixels(ascender_)); }
int Face::heightLocked() const { return int(ceilPixels(ascender_ + descender_)); }

int Face::Ascent() {
    std::lock_guard lock(mu_);
    return ascentLocked();
}

int Face::Height() {
    std::lock_guard lock(mu_);
    return heightLocked();
}

size_t Face::cachedGlyphs() {
    std::lock_guard lock(mu_);
    return glyphs_.size();
}

const Face::Glyph& Face::glyphLocked(char32_t r, int32_t phase) {
    const bool ascii = r < 128;
    const size_t slot = size_t(r) * 64 + size_t(phase);
    if (ascii && !ascii_.empty() && ascii_[slot]) return *ascii_[slot];
    const GlyphKey key{int32_t(r), phase};
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
    Glyph& g = glyphs_[key];
    if (ascii) {
        if (ascii_.empty()) ascii_.resize(128 * 64);
        ascii_[slot] = &g;
    }
    // The pen at (phase, 0): the outline moves right by the pen's fraction.
    FT_Vector delta{phase, 0};
    FT_Set_Transform(face_, nullptr, &delta);
    FT_Error err = FT_Load_Char(face_, FT_ULong(r), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    FT_GlyphSlot loaded = face_->glyph;
    if (err || loaded->format != FT_GLYPH_FORMAT_OUTLINE) return g;  // stays empty
    g.advance = int32_t(std::clamp<FT_Pos>(loaded->advance.x, -MaxAdvance, MaxAdvance));
    FT_BBox box;
    FT_Outline_Get_CBox(&loaded->outline, &box);
    if ((box.xMax - box.xMin) / 64 > maxGlyphPixels_ || (box.yMax - box.yMin) / 64 > maxGlyphPixels_) return g;
    if (FT_Render_Glyph(loaded, FT_RENDER_MODE_NORMAL)) return g;
    const FT_Bitmap& bm = loaded->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY || bm.num_grays != 256 || !bm.buffer) return g;
    g.w = int(bm.width);
    g.h = int(bm.rows);
    g.x = loaded->bitmap_left;
    g.y = -loaded->bitmap_top;
    // The reader reuses its buffer: the coverage is copied out.
    g.a.resize(size_t(g.w) * size_t(g.h));
    for (int row = 0; row < g.h; row++) {
        const uint8_t* src = bm.buffer + (bm.pitch >= 0 ? row : row - (g.h - 1)) * bm.pitch;
        std::memcpy(g.a.data() + size_t(row) * size_t(g.w), src, size_t(g.w));
    }
    return g;
}

int64_t Face::kerningLocked(char32_t left, char32_t right) {
    if (!kerns_) return 0;
    FT_Vector k{};
    if (FT_Get_Kerning(face_, FT_Get_Char_Index(face_, FT_ULong(left)), FT_Get_Char_Index(face_, FT_ULong(right)),
                       FT_KERNING_UNFITTED, &k))
        return 0;
    return std::clamp<int64_t>(k.x, -MaxAdvance, MaxAdvance);
}

int Face::Measure(std::string_view s) {
    return int(std::clamp<int64_t>(ceilPixels(Advance(s)), 0, INT32_MAX));
}

int64_t Face::Kerning(char32_t left, char32_t right) {
    if (!kerns_) return 0;  // a font without pairs answers without the lock
    std::lock_guard lock(mu_);
    return kerningLocked(left, right);
}

int64_t Face::Advance(std::string_view s) {
    std::lock_guard lock(mu_);
    int64_t pen = 0;
    bool first = true;
    char32_t prev = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t r = nextChar(s, i);
        if (!first) pen += kerningLocked(prev, r);
        pen += glyphLocked(r, 0).advance;
        prev = r;
        first = false;
    }
    return pen;
}

Mask Face::render(std::string_view s, bool tabular) {
    std::lock_guard lock(mu_);
    int64_t digit = 0;
    if (tabular)
        for (char32_t d = '0'; d <= '9'; d++) digit = std::max<int64_t>(digit, glyphLocked(d, 0).advance);

    std::vector<Placed> placed;
    int64_t pen = 0;
    bool first = true;
    char32_t prev = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t r = nextChar(s, i);
        if (!first && !(tabular && (isDigit(prev) || isDigit(r)))) pen += kerningLocked(prev, r);
        int64_t advance = glyphLocked(r, 0).advance;
        if (tabular && isDigit(r)) {
            placed.push_back({r, pen + (digit - advance) / 2});
            pen += digit;
        } else {
            placed.push_back({r, pen});
            pen += advance;
        }
        prev = r;
        first = false;
    }

    const int64_t h = heightLocked();
    int64_t w = std::max<int64_t>(ceilPixels(pen), 0);
    if (h > 0) w = std::min(w, MaxLineBytes / h);
    if (w == 0 || h == 0) return Mask{{}, w, h};
    Mask m = Mask::Sized(w, h);
    const int64_t baseline = ascentLocked();
    for (const Placed& p : placed) {
        // Floor division and remainder: a pen left of zero still has a phase
        // of 0 to 63.
        const Glyph& g = glyphLocked(p.r, int32_t(p.pen & 63));
        const int64_t left = (p.pen >> 6) + g.x, top = baseline + g.y;
        const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + g.w, w);
        const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + g.h, h);
        if (x0 >= x1) continue;
        for (int64_t y = y0; y < y1; y++)
            compositeRow(m.A.data() + y * w + x0, g.a.data() + (y - top) * g.w + (x0 - left), size_t(x1 - x0));
    }
    return m;
}

}  // namespace glide
