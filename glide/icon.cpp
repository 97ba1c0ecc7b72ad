/*
 * Maps a vector icon's view box onto the pixel grid and replays its segments into a rasterizer,
 * which yields the coverage mask.
 */
#include "glide/icon.h"

#include <algorithm>

#include "glide/raster.h"

namespace glide {

Mask RenderIcon(const Vector& icon, std::ptrdiff_t w, std::ptrdiff_t h) {
    const auto [minX, minY, vw, vh] = icon.ViewBox;
    // The negated tests also catch NaN; a bad view box still gives a blank w x h mask.
    if (w < 1 || h < 1 || !(vw > 0) || !(vh > 0)) return Mask::Sized(w, h);
    // A 20x10 box in a 40x40 mask gets min(2, 4) = 2, leaving dy = 10.
    const float scale = std::min(float(w) / vw, float(h) / vh);
    // The leftover on the axis that does not fill is split on both sides.
    const float dx = (float(w) - vw * scale) / 2 - minX * scale;
    const float dy = (float(h) - vh * scale) / 2 - minY * scale;
    auto x = [&](const Point& p) { return p.X * scale + dx; };
    auto y = [&](const Point& p) { return p.Y * scale + dy; };
    return rasterize(w, h, [&](PathRasterizer& r) {
        // All paths share one rasterizer, so an inner path wound the other way cuts a hole.
        for (const auto& path : icon.Paths) {
            for (const Segment& s : path) {
                switch (s.Op) {
                case 'M': r.MoveTo(x(s.Pts[0]), y(s.Pts[0])); break;
                case 'L': r.LineTo(x(s.Pts[0]), y(s.Pts[0])); break;
                case 'C':
                    r.CubeTo(x(s.Pts[0]), y(s.Pts[0]), x(s.Pts[1]), y(s.Pts[1]), x(s.Pts[2]), y(s.Pts[2]));
                    break;
                case 'Z': r.ClosePath(); break;
                }
            }
        }
    });
}

}  // namespace glide
