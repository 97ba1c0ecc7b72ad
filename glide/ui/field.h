// A single-line text field bound to a State: a caret placed by clicks and
// moved by keys, the text scrolled sideways to keep the caret in view, a
// placeholder while empty, and an optional password mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "glide/ui/state.h"
#include "glide/ui/widget.h"

namespace ui {

class FieldW : public Widget, public Interactive, public Focusable, public std::enable_shared_from_this<FieldW> {
public:
    FieldW(std::shared_ptr<State> value, std::string placeholder);

    // Called with the text on Enter; returns the same field.
    std::shared_ptr<FieldW> OnSubmit(std::function<void(const std::string&)> fn);
    // Shows a bullet for every character; returns the same field.
    std::shared_ptr<FieldW> Password();

    CursorShape Cursor() override { return CursorShape::Text; }
    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    void Hover(Context& cx, bool over) override;
    void Pointer(Context& cx, const PointerEvent& e) override;
    bool Key(Context& cx, const KeyEvent& e) override;

    // The text as drawn: the value, or a bullet per character.
    std::string shown() const;
    size_t Caret() const { return caret_; }
    std::ptrdiff_t TextScroll() const { return scroll_; }
    // The text area: the field less its side padding.
    glide::Rect inner(Context& cx) const;

private:
    std::shared_ptr<State> value_;
    std::string placeholder_;
    std::function<void(const std::string&)> onSubmit_;
    size_t caret_ = 0;          // in characters
    std::ptrdiff_t scroll_ = 0; // pixels, >= 0
    bool hover_ = false;
    bool password_ = false;
};

// A field editing `value`, its caret after the last character.
std::shared_ptr<FieldW> TextField(std::shared_ptr<State> value, std::string placeholder);

}  // namespace ui
