#include "glide/face.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include FT_OUTLINE_H

#include "glide/blend.h"
#include "glide/errorf.h"
#include "platform/utf8.h"

namespace glide {
namespace {

// FreeType's own texts for its error codes.
struct ReaderError {
    int Code;
    const char* Message;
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
        if (e.Message && e.Code == FT_ERROR_BASE(code)) text = e.Message;
    auto reader = platform::Error::Coded(&readerDomain, code, text);
    return Wrapf(reader, "font: {}", reader.Message());
}

// Sizes beyond this are refused; the reader takes sizes below 2^16 pixels.
constexpr double maxPixels = 16384;
// No line mask is made larger than this many bytes: the rest of a longer
// line is cut off.
constexpr int64_t maxLineBytes = int64_t(1) << 26;
// Advances beyond this many 1/64 pixel (in either direction) are limited to
// it, so that sums over a line cannot overflow.
constexpr int64_t maxAdvance = int64_t(1) << 24;

bool isDigit(char32_t r) { return r >= '0' && r <= '9'; }

int64_t ceilPixels(int64_t fixed) { return (fixed + 63) >> 6; }

}  // namespace

platform::Result<std::unique_ptr<Face>> NewFace(std::span<const uint8_t> data, double px, size_t cacheBytes) {
    if (!(px > 0) || px > maxPixels) return platform::Fail(errorf("font: invalid size {}", px));
    std::unique_ptr<Face> f(new Face());
    f->cacheBytes_ = cacheBytes;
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
    f->ascender_ = std::clamp<int64_t>(FT_MulFix(f->face_->ascender, yScale), 0, maxAdvance);
    f->descender_ = std::clamp<int64_t>(-FT_MulFix(f->face_->descender, yScale), 0, maxAdvance);
    // No glyph image is made larger than eight times the size (a broken font
    // could otherwise ask for a gigabyte).
    f->maxGlyphPixels_ = int32_t(std::ceil(px)) * 8 + 64;
    f->kerns_ = FT_HAS_KERNING(f->face_);
    return f;
}

Face::~Face() {
    // The shapes' outlines belong to the font reader's library: they go first.
    entries_.clear();
    lru_.clear();
    asciiShapes_.clear();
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

size_t Face::CachedGlyphs() {
    std::lock_guard lock(mu_);
    return asciiGlyphCount_ + lruGlyphs_;
}

size_t Face::CachedBytes() {
    std::lock_guard lock(mu_);
    return asciiBytes_ + bytes_;
}

namespace {

// What a cache entry costs beyond its pixels and points: the entry, its
// list node and its place in the table.
constexpr size_t entryOverhead = 128;

}  // namespace

void Face::loadShape(FT_UInt index, Shape& shape) {
    shape.Loaded = true;
    shape.Bytes = entryOverhead;
    FT_Error err = FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    FT_GlyphSlot loaded = face_->glyph;
    if (err || loaded->format != FT_GLYPH_FORMAT_OUTLINE) return;  // no image, no advance
    shape.Advance = int32_t(std::clamp<FT_Pos>(loaded->advance.x, -maxAdvance, maxAdvance));
    FT_BBox box;
    FT_Outline_Get_CBox(&loaded->outline, &box);
    if ((box.xMax - box.xMin) / 64 > maxGlyphPixels_ || (box.yMax - box.yMin) / 64 > maxGlyphPixels_) return;
    FT_Glyph outline = nullptr;
    if (FT_Get_Glyph(loaded, &outline)) return;
    shape.Outline.reset(outline);
    shape.Bytes += size_t(loaded->outline.n_points) * (sizeof(FT_Vector) + 1) +
                   size_t(loaded->outline.n_contours) * sizeof(short);
}

void Face::rasterize(const Shape& shape, int32_t phase, Glyph& g) {
    if (!shape.Outline) return;  // stays empty
    FT_Outline& outline = reinterpret_cast<FT_OutlineGlyph>(shape.Outline.get())->outline;
    // The pen at (phase, 0): the outline moves right by the pen's fraction.
    // The image covers the outline's box rounded out to whole pixels, as the
    // font reader's own rendering of a loaded glyph does.
    FT_BBox box;
    FT_Outline_Get_CBox(&outline, &box);
    const FT_Pos x0 = (box.xMin + phase) >> 6, x1 = (box.xMax + phase + 63) >> 6;
    const FT_Pos y0 = box.yMin >> 6, y1 = (box.yMax + 63) >> 6;
    if (x1 <= x0 || y1 <= y0) return;
    g.A.assign(size_t(x1 - x0) * size_t(y1 - y0), 0);
    FT_Bitmap bm{};
    bm.rows = unsigned(y1 - y0);
    bm.width = unsigned(x1 - x0);
    bm.pitch = int(x1 - x0);
    bm.buffer = g.A.data();
    bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    // Rendered in place, then moved back: whole 1/64 steps, so exactly back.
    const FT_Pos dx = phase - x0 * 64, dy = -y0 * 64;
    FT_Outline_Translate(&outline, dx, dy);
    FT_Error err = outline.flags & FT_OUTLINE_OVERLAP ? renderOverlapping(outline, bm)
                                                      : FT_Outline_Get_Bitmap(library_, &outline, &bm);
    FT_Outline_Translate(&outline, -dx, -dy);
    if (err) {
        g.A.clear();
        return;
    }
    g.W = int(x1 - x0);
    g.H = int(y1 - y0);
    g.X = int(x0);
    g.Y = -int(y1);
}

namespace {

// Outlines whose contours overlap on purpose are sampled at 4 x 4 points
// per pixel, as the font reader's own rendering does for them: where
// contours cross, summed coverage would otherwise show as dark seams.
constexpr int overlapScale = 4;

struct OverlapTarget {
    uint8_t* Bottom;  // the first byte of the image's last row
    int Pitch;
};

// Adds the coverage of one row of sub-samples to the image's pixels.
void addOverlapSpans(int y, int count, const FT_Span* spans, void* user) {
    const auto* t = static_cast<const OverlapTarget*>(user);
    uint8_t* row = t->Bottom - (y / overlapScale) * t->Pitch;
    for (; count-- > 0; spans++) {
        const unsigned cover = (spans->coverage + overlapScale * overlapScale / 2) / (overlapScale * overlapScale);
        for (unsigned x = 0; x < spans->len; x++) {
            // A fully covered pixel sums to 256 and stays 255.
            const unsigned sum = row[(spans->x + x) / overlapScale] + cover;
            row[(spans->x + x) / overlapScale] = uint8_t(sum - (sum >> 8));
        }
    }
}

}  // namespace

// The outline, already placed so that its image starts at (0, 0), sampled
// finer where its contours overlap.
FT_Error Face::renderOverlapping(FT_Outline& outline, FT_Bitmap& bm) {
    if (bm.width * overlapScale > 0x7fff) return FT_Err_Raster_Overflow;
    OverlapTarget target{bm.buffer + (bm.rows - 1) * unsigned(bm.pitch), bm.pitch};
    FT_Raster_Params params{};
    params.source = &outline;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT;
    params.gray_spans = addOverlapSpans;
    params.user = &target;
    params.clip_box = {0, 0, FT_Pos(bm.width) * overlapScale, FT_Pos(bm.rows) * overlapScale};
    for (FT_Vector* v = outline.points; v < outline.points + outline.n_points; v++) {
        v->x *= overlapScale;
        v->y *= overlapScale;
    }
    FT_Error err = FT_Outline_Render(library_, &outline, &params);
    for (FT_Vector* v = outline.points; v < outline.points + outline.n_points; v++) {
        v->x /= overlapScale;
        v->y /= overlapScale;
    }
    return err;
}

Face::Entry& Face::insertLocked(CacheKey key) {
    lru_.emplace_front();
    lru_.front().Key = key;
    entries_[key] = lru_.begin();
    return lru_.front();
}

const Face::Shape& Face::shapeLocked(char32_t r) {
    if (r < 128) {
        if (asciiShapes_.empty()) asciiShapes_.resize(128);
        Shape& shape = asciiShapes_[r];
        if (!shape.Loaded) {
            loadShape(FT_Get_Char_Index(face_, FT_ULong(r)), shape);
            asciiBytes_ += shape.Bytes;
        }
        return shape;
    }
    // Beyond ASCII, shapes and images are kept by the font's glyph: every
    // character the font lacks shares its one box.
    const FT_UInt index = FT_Get_Char_Index(face_, FT_ULong(r));
    const CacheKey key{int32_t(index), shapePhase};
    if (auto it = entries_.find(key); it != entries_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->Shape;
    }
    Entry& e = insertLocked(key);
    loadShape(index, e.Shape);
    e.Bytes = e.Shape.Bytes;
    bytes_ += e.Bytes;
    trimLocked();
    return e.Shape;
}

const Face::Glyph& Face::glyphLocked(char32_t r, int32_t phase) {
    if (r < 128) {
        if (asciiGlyphs_.empty()) asciiGlyphs_.resize(128 * 64);
        std::unique_ptr<Glyph>& slot = asciiGlyphs_[size_t(r) * 64 + size_t(phase)];
        if (!slot) {
            slot = std::make_unique<Glyph>();
            rasterize(shapeLocked(r), phase, *slot);
            asciiGlyphCount_++;
            asciiBytes_ += entryOverhead + slot->A.size();
        }
        return *slot;
    }
    const CacheKey key{int32_t(FT_Get_Char_Index(face_, FT_ULong(r))), phase};
    if (auto it = entries_.find(key); it != entries_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->Glyph;
    }
    Glyph g;
    rasterize(shapeLocked(r), phase, g);
    Entry& e = insertLocked(key);
    e.Glyph = std::move(g);
    e.Bytes = entryOverhead + e.Glyph.A.size();
    bytes_ += e.Bytes;
    lruGlyphs_++;
    trimLocked();
    return e.Glyph;
}

// Drops the least recently used entries past the budget; the newest entry,
// which the caller is about to use, always stays.
void Face::trimLocked() {
    while (bytes_ > cacheBytes_ && lru_.size() > 1) {
        Entry& old = lru_.back();
        bytes_ -= old.Bytes;
        if (old.Key.Phase != shapePhase) lruGlyphs_--;
        entries_.erase(old.Key);
        lru_.pop_back();
    }
}

int64_t Face::kerningLocked(char32_t left, char32_t right) {
    if (!kerns_) return 0;
    FT_Vector k{};
    if (FT_Get_Kerning(face_, FT_Get_Char_Index(face_, FT_ULong(left)), FT_Get_Char_Index(face_, FT_ULong(right)),
                       FT_KERNING_UNFITTED, &k))
        return 0;
    return std::clamp<int64_t>(k.x, -maxAdvance, maxAdvance);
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
        char32_t r = platform::NextChar(s, i);
        if (!first) pen += kerningLocked(prev, r);
        pen += shapeLocked(r).Advance;
        prev = r;
        first = false;
    }
    return pen;
}

Mask Face::renderWithin(std::string_view s, bool tabular, int64_t width) {
    std::lock_guard lock(mu_);
    const int64_t h = heightLocked();
    // The widest mask: the caller's width, and never more than maxLineBytes.
    int64_t limit = h > 0 ? maxLineBytes / h : maxLineBytes;
    if (width >= 0) limit = std::min(limit, width);
    int64_t digit = 0;
    if (tabular)
        for (char32_t d = '0'; d <= '9'; d++) digit = std::max<int64_t>(digit, shapeLocked(d).Advance);

    std::vector<Placed> placed;
    int64_t pen = 0;
    bool first = true;
    char32_t prev = 0;
    for (size_t i = 0; i < s.size();) {
        // A glyph whose pen lies this far past the mask cannot reach into it.
        if ((pen >> 6) > limit + maxGlyphPixels_) break;
        char32_t r = platform::NextChar(s, i);
        if (!first && !(tabular && (isDigit(prev) || isDigit(r)))) pen += kerningLocked(prev, r);
        int64_t advance = shapeLocked(r).Advance;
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

    const int64_t w = std::min(std::max<int64_t>(ceilPixels(pen), 0), limit);
    if (w == 0 || h == 0) return Mask{{}, w, h};
    Mask m = Mask::Sized(w, h);
    const int64_t baseline = ascentLocked();
    for (const Placed& p : placed) {
        // Floor division and remainder: a pen left of zero still has a phase
        // of 0 to 63.
        const Glyph& g = glyphLocked(p.R, int32_t(p.Pen & 63));
        const int64_t left = (p.Pen >> 6) + g.X, top = baseline + g.Y;
        const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + g.W, w);
        const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + g.H, h);
        if (x0 >= x1) continue;
        for (int64_t y = y0; y < y1; y++)
            CompositeRow(m.A.data() + y * w + x0, g.A.data() + (y - top) * g.W + (x0 - left), size_t(x1 - x0));
    }
    return m;
}

}  // namespace glide
