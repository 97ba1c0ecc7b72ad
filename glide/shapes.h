// Shape masks: rounded rectangles and their one-pixel outlines.
#pragma once

#include <cstddef>

#include "glide/mask.h"

namespace glide {

// A w x h mask of a rectangle whose corners are quarter circles of radius r,
// limited to half the shorter side.
Mask RoundRect(std::ptrdiff_t w, std::ptrdiff_t h, float r);

// The anti-aliased outline, about one pixel wide, of the same rounded
// rectangle. Shapes two pixels wide or high or less stay filled.
Mask Ring(std::ptrdiff_t w, std::ptrdiff_t h, float r);

}  // namespace glide
