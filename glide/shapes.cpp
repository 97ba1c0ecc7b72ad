#include "glide/shapes.h"

#include <algorithm>

#include "glide/raster.h"

namespace glide {

Mask RoundRect(std::ptrdiff_t w, std::ptrdiff_t h, float r) {
    const float fw = float(w), fh = float(h);
    r = std::min(r, std::min(fw, fh) * 0.5f);
    if (!(r > 0)) r = 0;  // negative or NaN radii give square corners
    // Control points at 0.5523 of the radius from each tangent point: the
    // usual cubic approximation of a quarter circle.
    const float k = 0.4477f * r;
    return rasterize(w, h, [&](PathRasterizer& p) {
        p.MoveTo(r, 0);
        p.LineTo(fw - r, 0);
        p.CubeTo(fw - k, 0, fw, k, fw, r);
        p.LineTo(fw, fh - r);
        p.CubeTo(fw, fh - k, fw - k, fh, fw - r, fh);
        p.LineTo(r, fh);
        p.CubeTo(k, fh, 0, fh - k, 0, fh - r);
        p.LineTo(0, r);
        p.CubeTo(0, k, k, 0, r, 0);
        p.ClosePath();
    });
}

Mask Ring(std::ptrdiff_t w, std::ptrdiff_t h, float r) {
    Mask outer = RoundRect(w, h, r);
    if (w <= 2 || h <= 2) return outer;
    const Mask inner = RoundRect(w - 2, h - 2, std::max(r - 1, 0.0f));
    for (std::ptrdiff_t y = 0; y < inner.H; y++) {
        for (std::ptrdiff_t x = 0; x < inner.W; x++) {
            uint8_t& o = outer.A[size_t((y + 1) * outer.W + x + 1)];
            o = uint8_t(o * (255 - inner.At(x, y)) / 255);
        }
    }
    return outer;
}

}  // namespace glide
