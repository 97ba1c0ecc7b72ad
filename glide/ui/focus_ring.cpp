/*
 * Outlines a focused control with two cached masks, each enlarged by its offset on all four sides
 * so that it stays centred on the rectangle.
 */
#include "glide/ui/focus_ring.h"

#include "glide/ui/context.h"

namespace ui {

void drawFocusRingR(Context& cx, glide::Surface& s, const Widget* w, glide::Rect r, float rad) {
    if (!cx.Focused(w) || !cx.FocusVisible()) return;
    for (int i = focusRingReach - 1; i <= focusRingReach; i++) {
        std::ptrdiff_t a = cx.Px(float(i));
        const glide::Mask& m = cx.Ring(r.Dx() + 2 * a, r.Dy() + 2 * a, rad + float(a));
        s.DrawMaskAlpha(r.X0 - a, r.Y0 - a, m, cx.Theme().Focus, 220);
    }
}

}  // namespace ui
