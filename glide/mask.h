// Coverage masks: one byte per pixel, 0 transparent, 255 fully covered. All
// anti-aliased drawing is a mask drawn onto a surface in one colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace glide {

struct Mask {
    // W * H coverage values, row after row without padding.
    std::vector<uint8_t> A;
    std::ptrdiff_t W = 0;
    std::ptrdiff_t H = 0;

    // A w x h mask with no coverage (an empty one for sizes below 1).
    static Mask Sized(std::ptrdiff_t w, std::ptrdiff_t h) {
        if (w <= 0 || h <= 0) return {};
        return {std::vector<uint8_t>(size_t(w) * size_t(h)), w, h};
    }

    uint8_t At(std::ptrdiff_t x, std::ptrdiff_t y) const { return A[size_t(y * W + x)]; }
    // Whether A holds the W x H values the sizes promise.
    bool Valid() const { return W >= 0 && H >= 0 && A.size() >= size_t(W) * size_t(H); }

    friend bool operator==(const Mask&, const Mask&) = default;
};

// A mask to be stretched around a rectangle, with the widths of its left, top,
// right and bottom borders in pixels.
struct Nine {
    Mask M;
    int L = 0;
    int T = 0;
    int R = 0;
    int B = 0;
};

}  // namespace glide
