/*
 * Wraps a child in padding and turns pointer and key input into calls of onPress_. Measure and
 * Place use the same padding, so the child gets the room it asked for. A press sets pressed_,
 * moves keep inside_ current, and a release or cancel ends the press; Draw picks the background
 * from these flags.
 */
#include "glide/ui/tile.h"

#include "glide/ui/context.h"
#include "glide/ui/focus_ring.h"
#include "glide/ui/keys.h"

namespace ui {

std::shared_ptr<TileW> Tile(WidgetPtr child, std::function<void()> onPress) {
    return std::make_shared<TileW>(std::move(child), std::move(onPress));
}

Size TileW::Measure(Context& cx, Size avail) {
    std::ptrdiff_t p = cx.Px(tilePadding);
    // Held at 0 so that a space narrower than the padding does not hand the child a negative size.
    Size inner = child_->Measure(cx, {std::max<std::ptrdiff_t>(avail.W - 2 * p, 0),
                                      std::max<std::ptrdiff_t>(avail.H - 2 * p, 0)});
    return {inner.W + 2 * p, inner.H + 2 * p};
}

void TileW::Place(Context& cx, glide::Rect r) {
    r_ = r;
    child_->Place(cx, r.Inset(cx.Px(tilePadding)));
}

void TileW::Draw(Context& cx, glide::Surface& s) {
    // Flat until touched: a grid of tiles reads as its contents.
    if (pressed_ && inside_)
        s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), cx.Theme().Radius), glide::Surface3);
    else if (hover_)
        s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), cx.Theme().Radius), glide::Surface2);
    child_->Draw(cx, s);
    drawFocusRingR(cx, s, this, r_, cx.Theme().Radius);
}

void TileW::Hover(Context& cx, bool over) {
    hover_ = over;
    cx.Invalidate();
}

void TileW::Pointer(Context& cx, const PointerEvent& e) {
    const bool inside = r_.Contains(e.X, e.Y);
    switch (e.Kind) {
    case PointerKind::Press:
        pressed_ = true;
        inside_ = inside;
        break;
    case PointerKind::Move:
        inside_ = inside;
        break;
    case PointerKind::Release:
        // The release's own position decides, not inside_, which dates from the last press or
        // move.
        if (pressed_ && inside && onPress_) onPress_();
        pressed_ = false;
        break;
    case PointerKind::Cancel:
        pressed_ = false;
        break;
    }
    cx.Invalidate();
}

bool TileW::Key(Context&, const KeyEvent& e) {
    if (e.Code != KeyEnter && e.Code != KeySpace) return false;
    // A release or an automatic repeat does not fire again.
    if (e.Down && !e.Repeat && onPress_) onPress_();
    // Releases and repeats of the two keys count as consumed too.
    return true;
}

}  // namespace ui
