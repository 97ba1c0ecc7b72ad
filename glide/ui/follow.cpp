/*
 * Passes layout and drawing on to a child fetched anew in Measure; Place, Draw and Children keep
 * to that one, and a null child takes no space.
 */
#include "glide/ui/follow.h"

namespace ui {

std::shared_ptr<FollowW> Follow(std::function<WidgetPtr()> child) { return std::make_shared<FollowW>(std::move(child)); }

std::span<const WidgetPtr> FollowW::Children() {
    if (!child_) return {};
    return {&child_, 1};
}

Size FollowW::Measure(Context& cx, Size avail) {
    child_ = childFn_();
    return child_ ? child_->Measure(cx, avail) : Size{};
}

void FollowW::Place(Context& cx, glide::Rect r) {
    r_ = r;
    if (child_) child_->Place(cx, r);
}

void FollowW::Draw(Context& cx, glide::Surface& s) {
    if (child_) child_->Draw(cx, s);
}

}  // namespace ui
