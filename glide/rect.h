// Integer rectangles of pixels: the half-open area X0 <= x < X1, Y0 <= y < Y1.
#pragma once

#include <algorithm>
#include <cstddef>

namespace glide {

struct Rect {
    std::ptrdiff_t X0 = 0;
    std::ptrdiff_t Y0 = 0;
    std::ptrdiff_t X1 = 0;
    std::ptrdiff_t Y1 = 0;

    constexpr std::ptrdiff_t Dx() const { return X1 - X0; }
    constexpr std::ptrdiff_t Dy() const { return Y1 - Y0; }
    constexpr bool Empty() const { return X0 >= X1 || Y0 >= Y1; }

    // The common part; the zero rectangle when there is none, so that every
    // empty result compares equal.
    constexpr Rect Intersect(const Rect& s) const {
        Rect r{std::max(X0, s.X0), std::max(Y0, s.Y0), std::min(X1, s.X1), std::min(Y1, s.Y1)};
        return r.Empty() ? Rect{} : r;
    }

    // The smallest rectangle holding both; an empty side adds nothing.
    constexpr Rect Union(const Rect& s) const {
        if (Empty()) return s;
        if (s.Empty()) return *this;
        return {std::min(X0, s.X0), std::min(Y0, s.Y0), std::max(X1, s.X1), std::max(Y1, s.Y1)};
    }

    // Shrunk by n on every side (grown when n is negative).
    constexpr Rect Inset(std::ptrdiff_t n) const {
        Rect r{X0 + n, Y0 + n, X1 - n, Y1 - n};
        return r.Empty() ? Rect{} : r;
    }

    constexpr bool Contains(std::ptrdiff_t x, std::ptrdiff_t y) const {
        return X0 <= x && x < X1 && Y0 <= y && y < Y1;
    }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

constexpr Rect XYWH(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t w, std::ptrdiff_t h) {
    return {x, y, x + w, y + h};
}

}  // namespace glide
