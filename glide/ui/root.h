// The top of one window's widget tree: routes pointer, key and wheel input
// (hover, capture, focus and its ring, Tab order, keyboard layouts, drags
// handed to scroll views) and keeps a stack of overlays above the content.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "glide/surface.h"
#include "glide/ui/context.h"
#include "glide/ui/keys.h"
#include "glide/ui/widget.h"

namespace ui {

class ScrollW;

class Root {
public:
    // A root over `child` with empty caches, the window focused and the US
    // layout; it becomes the active root.
    Root(std::shared_ptr<ui::Theme> theme, WidgetPtr child);
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    Context& cx() { return cx_; }

    // Lays out and draws the whole window into s.
    void Draw(glide::Surface& s);
    // Whether a widget of the content or of an overlay animates.
    bool Animating();
    // The pointer shape: the capture's, else the hover's, else the arrow.
    CursorShape Cursor();

    // One pointer event; `prev` is the button mask of the previous one.
    void Pointer(std::ptrdiff_t x, std::ptrdiff_t y, uint32_t buttons, uint32_t prev);
    // One key event: value 0 release, 1 press, 2 repeat.
    void Key(uint16_t code, uint32_t value);
    // dy notches of wheel movement at (x, y).
    void Scroll(std::ptrdiff_t x, std::ptrdiff_t y, float dy);
    // Whether the window has the keyboard focus; losing it lets go of every
    // modifier.
    void WindowFocused(bool on);

    ui::Theme& Theme() { return cx_.Theme(); }
    // Replaces the theme and wakes the loop.
    void SetTheme(std::shared_ptr<ui::Theme> t);
    void SetLayout(Layout l) { layout_ = l; }

    // Opens an overlay above everything else: a modal one is centred and
    // blocks the content, another opens below (or above) `anchor`. The focus
    // goes back where it was when the overlay goes; OnDismiss runs when the
    // user dismisses it (a press outside it, Escape).
    void OpenOverlay(WidgetPtr w, bool modal, glide::Rect anchor = {}, std::function<void()> onDismiss = {});
    // Dismisses the top overlay, then calls its OnDismiss.
    void closeTop();
    // Takes the overlay showing w away.
    void remove(const Widget* w);
    size_t Overlays() const { return overlays_.size(); }

    const WidgetPtr& Focus() const { return focus_; }
    bool FocusVisible() const { return focusVisible_; }
    bool WindowHasFocus() const { return windowFocused_; }
    const WidgetPtr& HoverWidget() const { return hover_; }
    const WidgetPtr& CaptureWidget() const { return capture_; }
    ui::Mods HeldMods() const { return mods_; }
    Size LastSize() const { return size_; }

    // The content, then each overlay's widget, bottom first.
    std::vector<Widget*> Layers() const;

private:
    struct Overlay {
        WidgetPtr W;
        bool Modal = false;
        glide::Rect Anchor;
        WidgetPtr PrevFocus;
        std::function<void()> OnDismiss;
    };

    // The widget input goes to: the top overlay's, else the content.
    const WidgetPtr& layer() const { return overlays_.empty() ? child_ : overlays_.back().W; }
    void placeOverlays();
    void setHover(const WidgetPtr& w);
    void setFocus(const WidgetPtr& w, bool visible);
    void moveFocus(bool back);
    // Offers a key the focused widget left to the focus movers around it,
    // the innermost first; whether one moved the focus.
    bool moveFocusWithin(const KeyEvent& e);
    ScrollW* scrollAncestor(const Widget* w) const;

    Context cx_;
    WidgetPtr child_;
    Size size_;
    WidgetPtr hover_;
    WidgetPtr capture_;
    std::ptrdiff_t pressX_ = 0, pressY_ = 0;
    WidgetPtr focus_;
    bool focusVisible_ = false;
    bool windowFocused_ = true;
    ui::Mods mods_ = 0;
    Layout layout_ = LayoutUS;
    std::vector<Overlay> overlays_;
};

std::unique_ptr<Root> NewRoot(std::shared_ptr<ui::Theme> theme, WidgetPtr child);

// The root of the window being run, or null.
Root* ActiveRoot();

}  // namespace ui
