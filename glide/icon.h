// Drawing icons: a vector icon (glide/svg.h) as a coverage mask of a given
// size, ready to be drawn in any colour.
#pragma once

#include <cstddef>

#include "glide/mask.h"
#include "glide/vector.h"

namespace glide {

// A w x h mask of the icon's paths (non-zero winding): the view box is
// scaled by the same factor on both axes to fit, and centred on the other
// one. Empty when w or h is below 1.
Mask RenderIcon(const Vector& icon, std::ptrdiff_t w, std::ptrdiff_t h);

}  // namespace glide
