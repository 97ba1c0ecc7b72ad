// The widget model: every widget is measured, placed and drawn again for each
// frame. What else a widget can do (hold children, take the pointer or the
// keyboard, claim points over its children, animate, keep a drag) it offers
// by also implementing the role interfaces below; callers ask for a role with
// As<Role>(w) and get null when the widget does not play it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "glide/rect.h"
#include "glide/surface.h"
#include "glide/ui/cursor.h"

namespace ui {

class Context;

struct Size {
    std::ptrdiff_t W = 0;
    std::ptrdiff_t H = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Where a stack places its children across its axis.
enum class Align : int { Start = 0, Centre = 1, End = 2, Stretch = 3 };

// Held modifier keys, a set of bits.
using Mods = uint8_t;
inline constexpr Mods ModShift = 1;
inline constexpr Mods ModCtrl = 2;
inline constexpr Mods ModAlt = 4;
inline constexpr Mods ModSuper = 8;

enum class PointerKind : int { Move = 0, Press = 1, Release = 2, Cancel = 3 };
inline constexpr PointerKind PointerMove = PointerKind::Move;
inline constexpr PointerKind PointerPress = PointerKind::Press;
inline constexpr PointerKind PointerRelease = PointerKind::Release;
// The widget loses the pointer without a release.
inline constexpr PointerKind PointerCancel = PointerKind::Cancel;

struct PointerEvent {
    std::ptrdiff_t X = 0;
    std::ptrdiff_t Y = 0;
    uint32_t Buttons = 0;
    PointerKind Kind = PointerMove;
};

struct KeyEvent {
    uint16_t Code = 0;     // USB HID keyboard usage
    bool Down = false;     // press or repeat
    bool Repeat = false;   // automatic repeat
    char32_t Rune = 0;     // the character, 0 when none
    ui::Mods Mods = 0;
};

class Widget {
public:
    virtual ~Widget() = default;
    // The rectangle of the last placing.
    glide::Rect Bounds() const { return r_; }
    virtual void Draw(Context& cx, glide::Surface& s) = 0;
    // The wanted size for the available size.
    virtual Size Measure(Context& cx, Size avail) = 0;
    virtual void Place(Context&, glide::Rect r) { r_ = r; }

protected:
    glide::Rect r_;
};

using WidgetPtr = std::shared_ptr<Widget>;

// A widget with children, in drawing order.
class Container {
public:
    virtual std::span<const WidgetPtr> Children() = 0;

protected:
    ~Container() = default;
};

// A widget that takes the pointer.
class Interactive {
public:
    // The pointer shape over it.
    virtual CursorShape Cursor() = 0;
    // The pointer entered (true) or left (false).
    virtual void Hover(Context& cx, bool over) = 0;
    virtual void Pointer(Context& cx, const PointerEvent& e) = 0;

protected:
    ~Interactive() = default;
};

// A widget that takes the keyboard focus.
class Focusable {
public:
    // Whether the key was consumed.
    virtual bool Key(Context& cx, const KeyEvent& e) = 0;

protected:
    ~Focusable() = default;
};

// A container that moves the focus among its children with the keys its
// focused descendant leaves (the arrows of a grid).
class FocusMover {
public:
    // The widget to focus for e while `from`, one of Children(), has the
    // focus or holds the focused widget; null when the key moves nothing here.
    virtual WidgetPtr MoveFocus(Context& cx, const Widget* from, const KeyEvent& e) = 0;

protected:
    ~FocusMover() = default;
};

// A container that takes the pointer itself at some points over its children.
class Claimer {
public:
    virtual bool Claims(Context& cx, std::ptrdiff_t x, std::ptrdiff_t y) = 0;

protected:
    ~Claimer() = default;
};

// A widget that needs more frames while it animates.
class Animator {
public:
    virtual bool Animating() = 0;

protected:
    ~Animator() = default;
};

// A pressed widget that keeps a vertical drag for itself instead of handing
// it to an enclosing scroll view.
class DragHolder {
public:
    virtual bool HoldsDrag() = 0;

protected:
    ~DragHolder() = default;
};

// The role `R` of w, or null when w does not play it.
template <class R>
R* As(Widget* w) {
    return dynamic_cast<R*>(w);
}
template <class R>
R* As(const WidgetPtr& w) {
    return dynamic_cast<R*>(w.get());
}

}  // namespace ui
