/*
 * Measures and draws an icon as a square, working out its pixel side from the design size afresh
 * on every call, so it follows a changed scale.
 */
#include "glide/ui/icon.h"

#include "glide/ui/context.h"

namespace ui {

std::shared_ptr<IconW> Icon(std::string svg, glide::Colour colour, float size) {
    return std::make_shared<IconW>(std::move(svg), colour, size);
}

Size IconW::Measure(Context& cx, Size) {
    std::ptrdiff_t side = cx.Px(size_);
    return {side, side};
}

void IconW::Draw(Context& cx, glide::Surface& s) {
    std::ptrdiff_t side = cx.Px(size_);
    // Centred in whatever rectangle it was given.
    std::ptrdiff_t x = r_.X0 + (r_.Dx() - side) / 2, y = r_.Y0 + (r_.Dy() - side) / 2;
    if (svg_.empty()) {
        // The theme's radius already includes the scale, so it skips Px.
        s.DrawMask(x, y, cx.RoundRect(side, side, cx.Theme().Radius), colour_);
        return;
    }
    s.DrawMask(x, y, cx.Icon(svg_, side), colour_);
}

}  // namespace ui
