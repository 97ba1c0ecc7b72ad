// Paths become FreeType outlines (26.6 fixed point, y upwards) rendered by
// its anti-aliasing rasterizer, which accumulates exact area coverage.
#include "glide/raster.h"

#include <cmath>
#include <limits>
#include <mutex>

#include FT_OUTLINE_H

namespace glide {
namespace {

// Coordinates beyond this many pixels are clamped: the rasterizer's fixed
// point must not overflow, and nothing that far off a mask shows.
constexpr float coordinateLimit = 1 << 15;
constexpr size_t maxPoints = std::numeric_limits<short>::max();

// One FreeType library for all paths. Outline rendering touches the
// library's shared state, so renders take turns.
class OutlineLibrary {
public:
    OutlineLibrary() {
        if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    }
    ~OutlineLibrary() {
        if (library_) FT_Done_FreeType(library_);
    }
    void render(FT_Outline& outline, FT_Bitmap& bitmap) {
        if (!library_) return;
        std::lock_guard lock(mu_);
        FT_Outline_Get_Bitmap(library_, &outline, &bitmap);
    }

private:
    std::mutex mu_;
    FT_Library library_ = nullptr;
};

OutlineLibrary& outlineLibrary() {
    static OutlineLibrary library;
    return library;
}

// FreeType draws a curve as straight lines once its control points lie
// within half a pixel of the chord's trisection points. That loses visible
// area on small round corners (a circle 10 pixels wide lost 2.4%), so curves
// are cut into pieces that stay within 1/64 pixel of their chords first; a
// cubic strays from its chord by at most 3/4 of its largest second
// difference, and that shrinks with the square of the number of pieces.
int cubicPieces(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
    constexpr float tolerance = 1.0f / 64;
    constexpr int maxPieces = 64;
    float dd = std::fmax(std::fmax(std::fabs(x0 - 2 * x1 + x2), std::fabs(y0 - 2 * y1 + y2)),
                         std::fmax(std::fabs(x1 - 2 * x2 + x3), std::fabs(y1 - 2 * y2 + y3)));
    float pieces = std::ceil(std::sqrt(0.75f * dd / tolerance));
    if (!(pieces > 1)) return 1;  // also for NaN: the points are clamped later
    return int(std::fmin(pieces, float(maxPieces)));
}

FT_Pos fixed(float v) {
    if (!(v == v)) v = 0;  // NaN
    v = std::fmax(-coordinateLimit, std::fmin(coordinateLimit, v));
    return FT_Pos(std::lround(v * 64));
}

}  // namespace

void PathRasterizer::add(float x, float y, char tag) {
    if (points_.size() >= maxPoints) return;
    lastX_ = x;
    lastY_ = y;
    // The mask's rows run downwards; the outline's y runs upwards.
    points_.push_back({fixed(x), fixed(float(h_) - y)});
    tags_.push_back(tag);
}

void PathRasterizer::endContour() {
    if (!open_) return;
    open_ = false;
    if (points_.size() - contourStart_ < 2) {
        // A lone move covers nothing.
        points_.resize(contourStart_);
        tags_.resize(contourStart_);
        return;
    }
    contourEnds_.push_back(short(points_.size() - 1));
    contourStart_ = points_.size();
}

void PathRasterizer::MoveTo(float x, float y) {
    endContour();
    if (points_.size() >= maxPoints) return;
    startX_ = x;
    startY_ = y;
    open_ = true;
    add(x, y, FT_CURVE_TAG_ON);
}

void PathRasterizer::LineTo(float x, float y) {
    if (!open_) MoveTo(startX_, startY_);
    add(x, y, FT_CURVE_TAG_ON);
}

void PathRasterizer::CubeTo(float x1, float y1, float x2, float y2, float x, float y) {
    if (!open_) MoveTo(startX_, startY_);
    const float x0 = lastX_, y0 = lastY_;
    const int n = cubicPieces(x0, y0, x1, y1, x2, y2, x, y);
    // A curve is all of its points or none, so the outline stays well formed.
    if (points_.size() + 3 * size_t(n) > maxPoints) return;
    auto at = [&](float t, float& px, float& py) {
        float mt = 1 - t;
        px = mt * mt * mt * x0 + 3 * mt * mt * t * x1 + 3 * mt * t * t * x2 + t * t * t * x;
        py = mt * mt * mt * y0 + 3 * mt * mt * t * y1 + 3 * mt * t * t * y2 + t * t * t * y;
    };
    auto slope = [&](float t, float& dx, float& dy) {
        float mt = 1 - t;
        dx = 3 * mt * mt * (x1 - x0) + 6 * mt * t * (x2 - x1) + 3 * t * t * (x - x2);
        dy = 3 * mt * mt * (y1 - y0) + 6 * mt * t * (y2 - y1) + 3 * t * t * (y - y2);
    };
    // Piece i is the curve from t0 to t1, itself a cubic whose control points
    // lie a third of the step along the tangents at its ends.
    float ax = x0, ay = y0, adx, ady;
    slope(0, adx, ady);
    for (int i = 1; i <= n; i++) {
        float t = float(i) / float(n), third = 1.0f / (3.0f * float(n));
        float bx = x, by = y, bdx, bdy;
        if (i < n) at(t, bx, by);
        slope(t, bdx, bdy);
        add(ax + adx * third, ay + ady * third, FT_CURVE_TAG_CUBIC);
        add(bx - bdx * third, by - bdy * third, FT_CURVE_TAG_CUBIC);
        add(bx, by, FT_CURVE_TAG_ON);
        ax = bx, ay = by, adx = bdx, ady = bdy;
    }
}

void PathRasterizer::ClosePath() { endContour(); }

void PathRasterizer::render(Mask& m) {
    endContour();
    if (contourEnds_.empty() || m.W <= 0 || m.H <= 0) return;
    FT_Outline outline{};
    outline.n_points = short(points_.size());
    outline.n_contours = short(contourEnds_.size());
    outline.points = points_.data();
    outline.tags = tags_.data();
    outline.contours = contourEnds_.data();
    outline.flags = FT_OUTLINE_NONE;
    FT_Bitmap bitmap{};
    bitmap.rows = unsigned(m.H);
    bitmap.width = unsigned(m.W);
    bitmap.pitch = int(m.W);
    bitmap.buffer = m.A.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    outlineLibrary().render(outline, bitmap);
}

Mask rasterize(std::ptrdiff_t w, std::ptrdiff_t h, const std::function<void(PathRasterizer&)>& path) {
    // The rasterizer's bitmap sizes are 32-bit.
    if (w <= 0 || h <= 0 || w > 0x7fffffff / std::max<std::ptrdiff_t>(h, 1)) return {};
    Mask m = Mask::Sized(w, h);
    PathRasterizer r(h);
    path(r);
    r.render(m);
    return m;
}

}  // namespace glide
