// The keyboard focus ring around a control.
#pragma once

#include "glide/rect.h"
#include "glide/surface.h"
#include "glide/ui/widget.h"

namespace ui {

// How far outside its control the ring reaches, in design units: a view that
// clips its children leaves this much room around a focusable one.
inline constexpr int focusRingReach = 3;

// Two rings, 2 and 3 design units outside r with radius rad grown to match,
// in the theme's focus colour; drawn only when w has the focus, the window
// has the keyboard and the ring is showing.
void drawFocusRingR(Context& cx, glide::Surface& s, const Widget* w, glide::Rect r, float rad);

}  // namespace ui
