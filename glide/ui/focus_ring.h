// The keyboard focus ring around a control.
#pragma once

#include "glide/rect.h"
#include "glide/surface.h"
#include "glide/ui/widget.h"

namespace ui {

// Two rings, 2 and 3 design units outside r with radius rad grown to match,
// in the theme's focus colour; drawn only when w has the focus, the window
// has the keyboard and the ring is showing.
void drawFocusRingR(Context& cx, glide::Surface& s, const Widget* w, glide::Rect r, float rad);

}  // namespace ui
