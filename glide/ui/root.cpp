/*
 * Keeps one window's widget tree and its stack of overlays, and turns raw input into calls on
 * single widgets. Draw measures and places everything before painting, and pointer and wheel
 * routing go by the bounds that leaves, so a Draw has to come before such input. Pointer hits, the
 * wheel and focus moves look only in the top layer, while a key goes first to the focused widget,
 * wherever it is. Taking an overlay away resets hover, capture and focus together.
 */
#include "glide/ui/root.h"

#include <algorithm>
#include <cstdlib>

#include "glide/ui/scroll.h"
#include "glide/ui/wake.h"

namespace ui {

namespace {

// Points at the root built last and does not own it; the destructor clears it only if it is still
// that root.
Root* activeRoot = nullptr;

// The interactive widget under (x, y) in w's tree: a claimer that claims
// the point, else the topmost child's hit (the last drawn is on top), else
// w itself.
WidgetPtr interactiveAt(Context& cx, const WidgetPtr& w, std::ptrdiff_t x, std::ptrdiff_t y) {
    if (!w || !w->Bounds().Contains(x, y)) return nullptr;
    if (auto* c = As<Claimer>(w); c != nullptr && As<Interactive>(w) && c->Claims(cx, x, y)) return w;
    if (auto* c = As<Container>(w)) {
        auto children = c->Children();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if (auto hit = interactiveAt(cx, *it, x, y)) return hit;
    }
    // A plain container with no hit gives null, so the caller goes on to the sibling drawn below
    // it.
    return As<Interactive>(w) ? w : nullptr;
}

// Every widget of w's tree, depth first, a widget before its children.
template <class F>
void walk(const WidgetPtr& w, F&& visit) {
    if (!w) return;
    visit(w);
    if (auto* c = As<Container>(w))
        for (const auto& child : c->Children()) walk(child, visit);
}

// On success path runs from w down to target, both included; a failed branch pops what it pushed,
// leaving path as it was.
bool pathTo(Widget* w, const Widget* target, std::vector<Widget*>& path) {
    path.push_back(w);
    if (w == target) return true;
    if (auto* c = As<Container>(w))
        for (const auto& child : c->Children())
            if (child && pathTo(child.get(), target, path)) return true;
    path.pop_back();
    return false;
}

bool anyAnimating(const WidgetPtr& w) {
    if (!w) return false;
    if (auto* a = As<Animator>(w); a != nullptr && a->Animating()) return true;
    if (auto* c = As<Container>(w))
        for (const auto& child : c->Children())
            if (anyAnimating(child)) return true;
    return false;
}

}  // namespace

Root::Root(std::shared_ptr<ui::Theme> theme, WidgetPtr child) : cx_(std::move(theme), this), child_(std::move(child)) {
    activeRoot = this;
}

Root::~Root() {
    if (activeRoot == this) activeRoot = nullptr;
}

std::unique_ptr<Root> NewRoot(std::shared_ptr<ui::Theme> theme, WidgetPtr child) {
    return std::make_unique<Root>(std::move(theme), std::move(child));
}

Root* ActiveRoot() { return activeRoot; }

std::vector<Widget*> Root::Layers() const {
    std::vector<Widget*> out;
    if (child_) out.push_back(child_.get());
    for (const auto& o : overlays_) out.push_back(o.W.get());
    return out;
}

void Root::Draw(glide::Surface& s) {
    size_ = {s.W(), s.H()};
    if (child_) {
        child_->Measure(cx_, size_);
        child_->Place(cx_, {0, 0, size_.W, size_.H});
    }
    placeOverlays();
    s.Clear(glide::Surface1);
    if (child_) child_->Draw(cx_, s);
    for (auto& o : overlays_) {
        // Painted just before its own widget, so a modal overlay darkens the content and every
        // overlay below it.
        if (o.Modal) s.BlendFill(s.Bounds(), glide::Colour(0xff000000), 110);
        o.W->Draw(cx_, s);
    }
}

void Root::placeOverlays() {
    std::ptrdiff_t W = size_.W, H = size_.H;
    std::ptrdiff_t margin = cx_.Px(8), gap = cx_.Px(4);
    for (auto& o : overlays_) {
        Size m = o.W->Measure(cx_, {W - 2 * margin, H - 2 * margin});
        std::ptrdiff_t w = m.W, h = m.H, x, y;
        if (o.Modal) {
            x = (W - w) / 2;
            y = (H - h) / 2;
        } else {
            w = std::max(w, o.Anchor.Dx());
            y = o.Anchor.Y1 + gap;
            // At scale 1 in a window 300 high, an anchor from 100 to 200 and a height of 150 fit
            // neither below (204 + 150 = 354, over 292) nor above (100 - 4 - 150 is negative). y
            // stays 204 and is then pulled up to 300 - 8 - 150 = 142, over the anchor.
            bool fitsBelow = y + h <= H - margin;
            bool fitsAbove = o.Anchor.Y0 - gap - h >= margin;
            if (!fitsBelow && fitsAbove) y = o.Anchor.Y0 - gap - h;
            x = std::max(o.Anchor.X0, margin);
            x = std::min(x, W - margin - w);
            y = std::min(y, H - margin - h);
        }
        o.W->Place(cx_, glide::XYWH(x, y, w, h));
    }
}

bool Root::Animating() {
    if (anyAnimating(child_)) return true;
    for (auto& o : overlays_)
        if (anyAnimating(o.W)) return true;
    return false;
}

CursorShape Root::Cursor() {
    if (auto* i = As<Interactive>(capture_)) return i->Cursor();
    if (auto* i = As<Interactive>(hover_)) return i->Cursor();
    return CursorShape::Arrow;
}

void Root::setHover(const WidgetPtr& w) {
    if (w == hover_) return;
    // Keeps the old widget alive until it is told; hover_ already holds the new one when both
    // calls run.
    WidgetPtr old = hover_;
    hover_ = w;
    if (auto* i = As<Interactive>(old)) i->Hover(cx_, false);
    if (auto* i = As<Interactive>(w)) i->Hover(cx_, true);
}

void Root::setFocus(const WidgetPtr& w, bool visible) {
    if (w == focus_ && visible == focusVisible_) return;
    focus_ = w;
    focusVisible_ = visible;
    Invalidate();
}

ScrollW* Root::scrollAncestor(const Widget* w) const {
    std::vector<Widget*> path;
    if (!pathTo(layer().get(), w, path)) return nullptr;
    for (auto it = path.rbegin() + 1; it < path.rend(); ++it)
        if (auto* s = dynamic_cast<ScrollW*>(*it)) return s;
    return nullptr;
}

void Root::Pointer(std::ptrdiff_t x, std::ptrdiff_t y, uint32_t buttons, uint32_t prev) {
    // Only the change from no button to some is a press, and only the change to none a release:
    // going from mask 1 to 3 or back is a move.
    PointerKind kind = buttons != 0 && prev == 0   ? PointerPress
                       : buttons == 0 && prev != 0 ? PointerRelease
                                                   : PointerMove;
    // Outside the top overlay nothing below gets the event, and the press that closes a popup is
    // used up. A capture is exempt, so a drag begun inside may leave the overlay.
    if (!overlays_.empty() && !capture_ && !overlays_.back().W->Bounds().Contains(x, y)) {
        if (kind == PointerPress && !overlays_.back().Modal) closeTop();
        setHover(nullptr);
        return;
    }
    WidgetPtr found = interactiveAt(cx_, layer(), x, y);
    setHover(found);

    WidgetPtr target;
    if (kind == PointerPress) {
        capture_ = found;
        pressX_ = x;
        pressY_ = y;
        if (As<Focusable>(found))
            setFocus(found, false);
        else if (!found)
            setFocus(nullptr, false);
        target = found;
    } else {
        target = capture_ ? capture_ : found;
    }

    // A mostly vertical drag that began on a control scrolls the view around
    // it instead, unless the control keeps drags.
    if (kind == PointerMove && buttons != 0 && capture_) {
        auto* holder = As<DragHolder>(capture_);
        if (holder == nullptr || !holder->HoldsDrag()) {
            std::ptrdiff_t dx = std::abs(x - pressX_), dy = std::abs(y - pressY_);
            // Measured from the press, not the last move: at scale 1, 3 across and 8 down hands
            // over (11 is over 10), 0 and 5 does not yet.
            if (dx < dy && dx + dy > cx_.Px(10)) {
                ScrollW* s = scrollAncestor(capture_.get());
                if (s != nullptr && s->Scrollable()) {
                    // The control is cancelled, since the release will now go to the view. The
                    // view then gets a press at the original point and, further down, this very
                    // move, so it scrolls by the full distance so far.
                    if (auto* i = As<Interactive>(capture_)) i->Pointer(cx_, {x, y, buttons, PointerCancel});
                    WidgetPtr scroll = s->Self();
                    capture_ = scroll;
                    s->Pointer(cx_, {pressX_, pressY_, buttons, PointerPress});
                    target = scroll;
                }
            }
        }
    }

    if (auto* i = As<Interactive>(target)) i->Pointer(cx_, {x, y, buttons, kind});
    if (kind == PointerRelease) capture_ = nullptr;
}

void Root::Key(uint16_t code, uint32_t value) {
    Mods mod = 0;
    switch (code) {
    case 224: case 228: mod = ModCtrl; break;
    case 225: case 229: mod = ModShift; break;
    case 226: case 230: mod = ModAlt; break;
    case 227: case 231: mod = ModSuper; break;
    }
    if (mod != 0) {
        if (value != 0)
            mods_ |= mod;
        else
            mods_ &= Mods(~mod);
        return;
    }
    KeyEvent e{.Code = code, .Down = value != 0, .Repeat = value == 2, .Rune = 0, .Mods = mods_};
    // Rune stays 0 on a release and with Ctrl, Alt or Super held, so shortcuts are not taken for
    // typed text.
    if (e.Down && (mods_ & (ModCtrl | ModAlt | ModSuper)) == 0) e.Rune = layout_(code, (mods_ & ModShift) != 0);

    bool consumed = false;
    if (auto* f = As<Focusable>(focus_)) consumed = f->Key(cx_, e);
    if (consumed || !e.Down) return;
    if (moveFocusWithin(e)) return;
    if (code == KeyTab)
        moveFocus((mods_ & ModShift) != 0);
    else if (code == KeyEscape && !overlays_.empty())
        closeTop();
}

void Root::moveFocus(bool back) {
    std::vector<WidgetPtr> order;
    walk(layer(), [&](const WidgetPtr& w) {
        if (As<Focusable>(w)) order.push_back(w);
    });
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), focus_);
    WidgetPtr next;
    // The focus may lie outside this layer, as just after an overlay opens; Tab then begins at the
    // first widget, Shift+Tab at the last.
    if (it == order.end()) {
        next = back ? order.back() : order.front();
    } else {
        size_t i = size_t(it - order.begin()), n = order.size();
        // Adding n before taking 1 keeps the unsigned index from wrapping: 0 of 3 goes back to (0
        // + 3 - 1) % 3 = 2.
        next = order[back ? (i + n - 1) % n : (i + 1) % n];
    }
    setFocus(next, true);
    cx_.Reveal(next.get(), next->Bounds());
}

bool Root::moveFocusWithin(const KeyEvent& e) {
    std::vector<Widget*> path;
    if (!focus_ || !pathTo(layer().get(), focus_.get(), path)) return false;
    // An inner grid moves first; one at its edge leaves the key to the next.
    for (size_t i = path.size() - 1; i-- > 0;) {
        auto* mover = dynamic_cast<FocusMover*>(path[i]);
        if (mover == nullptr) continue;
        // path[i + 1] is the mover's own child on the way to the focus, which may be a container
        // around the focused widget.
        WidgetPtr next = mover->MoveFocus(cx_, path[i + 1], e);
        if (!next) continue;
        setFocus(next, true);
        cx_.Reveal(next.get(), next->Bounds());
        return true;
    }
    return false;
}

void Root::Scroll(std::ptrdiff_t x, std::ptrdiff_t y, float dy) {
    std::vector<ScrollW*> views;  // outer ones first
    auto enter = [&](auto& self, const WidgetPtr& w) -> void {
        if (!w || !w->Bounds().Contains(x, y)) return;
        if (auto* s = dynamic_cast<ScrollW*>(w.get())) views.push_back(s);
        if (auto* c = As<Container>(w))
            for (const auto& child : c->Children()) self(self, child);
    };
    enter(enter, layer());
    // Backwards, so the innermost comes first; a view that returns false lets the next one out
    // have the wheel.
    for (auto it = views.rbegin(); it != views.rend(); ++it)
        if ((*it)->Wheel(cx_, dy)) return;
}

void Root::WindowFocused(bool on) {
    // Done before the check for a change, since the release of a key held now may never arrive
    // here.
    if (!on) mods_ = 0;
    if (on == windowFocused_) return;
    windowFocused_ = on;
    Invalidate();
}

void Root::SetTheme(std::shared_ptr<ui::Theme> t) {
    cx_.SetTheme(std::move(t));
    Invalidate();
}

void Root::OpenOverlay(WidgetPtr w, bool modal, glide::Rect anchor, std::function<void()> onDismiss) {
    // The focus is saved but not moved: keys still go to the old widget first, until Tab or a
    // press picks one in the overlay.
    overlays_.push_back({std::move(w), modal, anchor, focus_, std::move(onDismiss)});
    Invalidate();
}

void Root::closeTop() {
    if (overlays_.empty()) return;
    // Copied because remove destroys the overlay's entry; called last, so the callback finds the
    // overlay already gone.
    auto dismiss = overlays_.back().OnDismiss;
    remove(overlays_.back().W.get());
    if (dismiss) dismiss();
}

void Root::remove(const Widget* w) {
    auto it = std::find_if(overlays_.begin(), overlays_.end(), [&](const Overlay& o) { return o.W.get() == w; });
    if (it == overlays_.end()) return;
    WidgetPtr prev = it->PrevFocus;
    overlays_.erase(it);
    // Either may lie in the overlay just taken away and would keep its widgets alive and receiving
    // input.
    hover_ = nullptr;
    capture_ = nullptr;
    focus_ = prev;  // the ring's visibility stays as it was
    Invalidate();
}

}  // namespace ui
