// A vector icon: a view box and paths made only of absolute move, line,
// cubic curve and close segments.
#pragma once

#include <array>
#include <vector>

namespace glide {

// One point of a path, in the icon's own coordinates.
struct Point {
    float X = 0;
    float Y = 0;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

// One step of a path. `op` is 'M' (move to pts[0]), 'L' (line to pts[0]),
// 'C' (cubic curve with control points pts[0], pts[1] ending at pts[2]) or
// 'Z' (close the subpath; all points zero).
struct Segment {
    char Op = 0;
    std::array<Point, 3> Pts{};
    friend constexpr bool operator==(const Segment&, const Segment&) = default;
};

struct Vector {
    // min x, min y, width, height.
    std::array<float, 4> ViewBox{};
    // One list of segments per path element, in document order.
    std::vector<std::vector<Segment>> Paths;
};

}  // namespace glide
