// A rounded push button: fires when a press on it is released on it, or on
// Enter or Space while it has the focus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "glide/face.h"
#include "glide/mask.h"
#include "glide/ui/widget.h"

namespace ui {

class ButtonW : public Widget, public Interactive, public Focusable, public std::enable_shared_from_this<ButtonW> {
public:
    ButtonW(std::string label, std::function<void()> onPress) : label_(std::move(label)), onPress_(std::move(onPress)) {}

    // Drawn in the accent colour; returns the same button.
    std::shared_ptr<ButtonW> Primary();
    void SetLabel(std::string label) { label_ = std::move(label); }

    CursorShape Cursor() override { return CursorShape::Hand; }
    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    void Hover(Context& cx, bool over) override;
    void Pointer(Context& cx, const PointerEvent& e) override;
    bool Key(Context& cx, const KeyEvent& e) override;

    bool Pressed() const { return pressed_; }

private:
    const glide::Mask& labelMask(Context& cx);

    std::string label_;
    std::function<void()> onPress_;
    // The label's rendering and the face it was made with.
    glide::Mask labelMask_;
    const glide::Face* labelFace_ = nullptr;
    std::string labelFor_;
    bool primary_ = false;
    bool hover_ = false;
    bool pressed_ = false;
    bool inside_ = false;
};

std::shared_ptr<ButtonW> Button(std::string label, std::function<void()> onPress);

}  // namespace ui
