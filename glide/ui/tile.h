// A flat pressable area around any child (an app of a grid, a row of a
// list): lit under the pointer, darker while pressed, and firing when a press
// on it is released on it, or on Enter or Space while it has the focus.
#pragma once

#include <functional>
#include <memory>

#include "glide/ui/widget.h"

namespace ui {

// The padding between a tile's edge and its child, in design units.
inline constexpr float tilePadding = 8;

class TileW : public Widget, public Container, public Interactive, public Focusable {
public:
    TileW(WidgetPtr child, std::function<void()> onPress) : child_(std::move(child)), onPress_(std::move(onPress)) {}

    std::span<const WidgetPtr> Children() override { return {&child_, 1}; }
    CursorShape Cursor() override { return CursorShape::Hand; }
    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    void Place(Context& cx, glide::Rect r) override;
    void Hover(Context& cx, bool over) override;
    void Pointer(Context& cx, const PointerEvent& e) override;
    bool Key(Context& cx, const KeyEvent& e) override;

    bool Pressed() const { return pressed_ && inside_; }
    bool Hovered() const { return hover_; }

private:
    WidgetPtr child_;
    std::function<void()> onPress_;
    bool hover_ = false;
    bool pressed_ = false;
    bool inside_ = false;
};

std::shared_ptr<TileW> Tile(WidgetPtr child, std::function<void()> onPress);

}  // namespace ui
