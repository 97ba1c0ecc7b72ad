#include "glide/icon.h"

#include <algorithm>

#include "glide/raster.h"

namespace glide {

Mask RenderIcon(const Vector& icon, std::ptrdiff_t w, std::ptrdiff_t h) {
    const auto [minX, minY, vw, vh] = icon.ViewBox;
    if (w < 1 || h < 1 || !(vw > 0) || !(vh > 0)) return Mask::Sized(w, h);
    const float scale = std::min(float(w) / vw, float(h) / vh);
    // The leftover on the axis that does not fill is split on both sides.
    const float dx = (float(w) - vw * scale) / 2 - minX * scale;
    const float dy = (float(h) - vh * scale) / 2 - minY * scale;
    auto x = [&](const Point& p) { return p.x * scale + dx; };
    auto y = [&](const Point& p) { return p.y * scale + dy; };
    return rasterize(w, h, [&](PathRasterizer& r) {
        for (const auto& path : icon.paths) {
            for (const Segment& s : path) {
                switch (s.op) {
                case 'M': r.MoveTo(x(s.pts[0]), y(s.pts[0])); break;
                case 'L': r.LineTo(x(s.pts[0]), y(s.pts[0])); break;
                case 'C':
                    r.CubeTo(x(s.pts[0]), y(s.pts[0]), x(s.pts[1]), y(s.pts[1]), x(s.pts[2]), y(s.pts[2]));
                    break;
                case 'Z': r.ClosePath(); break;
                }
            }
        }
    });
}

}  // namespace glide
