// The path rasterizer: anti-aliased coverage of paths made of move, line,
// cubic curve and close steps, in floating-point pixel coordinates (x to the
// right, y downwards). Coverage is the exact area of each pixel inside the
// path (non-zero winding), 255 for a fully covered pixel.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "glide/mask.h"

namespace glide {

class PathRasterizer {
public:
    // Starts a new subpath at (x, y).
    void MoveTo(float x, float y);
    void LineTo(float x, float y);
    // A cubic Bézier curve with control points (x1, y1) and (x2, y2).
    void CubeTo(float x1, float y1, float x2, float y2, float x, float y);
    // Closes the subpath back to its start; a following step begins a new
    // subpath there.
    void ClosePath();

private:
    friend Mask rasterize(std::ptrdiff_t, std::ptrdiff_t, const std::function<void(PathRasterizer&)>&);
    explicit PathRasterizer(std::ptrdiff_t h) : h_(h) {}

    void add(float x, float y, char tag);
    void endContour();
    // Fills m with the coverage of the path built so far.
    void render(Mask& m);

    std::ptrdiff_t h_;
    std::vector<FT_Vector> points_;
    std::vector<char> tags_;
    std::vector<short> contourEnds_;
    size_t contourStart_ = 0;
    bool open_ = false;
    float startX_ = 0, startY_ = 0;
    float lastX_ = 0, lastY_ = 0;
};

// A w x h mask covered by the path that `path` draws into the rasterizer
// (an empty mask when w or h is below 1). A path of more points than the
// rasterizer takes in one outline (32767) keeps its first ones.
Mask rasterize(std::ptrdiff_t w, std::ptrdiff_t h, const std::function<void(PathRasterizer&)>& path);

}  // namespace glide
