/*
 * Sizes, draws and runs a push button. Pointer, hover and key events set a few flags or fire the
 * callback, and Draw picks the fill from those flags. Pointer and hover changes end by asking for
 * a redraw. The label is rendered on first use and kept until the text or face changes.
 */
#include "glide/ui/button.h"

#include <algorithm>

#include "glide/ui/context.h"
#include "glide/ui/focus_ring.h"
#include "glide/ui/keys.h"
#include "glide/ui/wake.h"

namespace ui {

std::shared_ptr<ButtonW> Button(std::string label, std::function<void()> onPress) {
    return std::make_shared<ButtonW>(std::move(label), std::move(onPress));
}

std::shared_ptr<ButtonW> ButtonW::Primary() {
    primary_ = true;
    // Works only on a button owned by a shared_ptr, as Button() makes it.
    return shared_from_this();
}

Size ButtonW::Measure(Context& cx, Size) {
    std::ptrdiff_t w = std::max<std::ptrdiff_t>(2 * cx.Px(20) + cx.Theme().Label->Measure(label_), cx.Px(88));
    return {w, cx.Px(44)};
}

void ButtonW::Draw(Context& cx, glide::Surface& s) {
    Theme& t = cx.Theme();
    glide::Colour fill = primary_ ? t.Accent : glide::Surface3;
    // Dragging off a pressed button drops the pressed look, and coming back restores it.
    if (pressed_ && inside_)
        fill = glide::Lerp(fill, glide::Colour(0xff000000), 0.18f);
    else if (hover_)
        fill = glide::Lerp(fill, glide::Foreground, 0.1f);
    s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), t.Radius), fill);
    const glide::Mask& label = labelMask(cx);
    s.DrawMask(r_.X0 + (r_.Dx() - label.W) / 2, r_.Y0 + (r_.Dy() - label.H) / 2, label, glide::Foreground);
    drawFocusRingR(cx, s, this, r_, t.Radius);
}

const glide::Mask& ButtonW::labelMask(Context& cx) {
    glide::Face* f = cx.Theme().Label.get();
    // Comparing the text here lets SetLabel just replace the string.
    if (f != labelFace_ || label_ != labelFor_) {
        labelMask_ = f->Render(label_);
        labelFace_ = f;
        labelFor_ = label_;
    }
    return labelMask_;
}

void ButtonW::Pointer(Context&, const PointerEvent& e) {
    bool inside = r_.Contains(e.X, e.Y);
    switch (e.Kind) {
    case PointerPress:
        pressed_ = true;
        inside_ = inside;
        break;
    case PointerMove:
        inside_ = inside;
        break;
    case PointerRelease:
        // The callback runs before pressed_ is cleared, so Pressed() is still true inside it.
        if (pressed_ && inside && onPress_) onPress_();
        pressed_ = false;
        break;
    case PointerCancel:
        pressed_ = false;
        break;
    }
    Invalidate();
}

void ButtonW::Hover(Context&, bool over) {
    hover_ = over;
    Invalidate();
}

bool ButtonW::Key(Context&, const KeyEvent& e) {
    if (e.Code != KeyEnter && e.Code != KeySpace) return false;
    // Releases and automatic repeats are taken without firing again.
    if (e.Down && !e.Repeat && onPress_) onPress_();
    return true;
}

}  // namespace ui
