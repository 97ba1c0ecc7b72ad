// Helpers for the toolkit's tests: a surface over memory of its own, a
// settable clock, and probe widgets that record what reaches them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "glide/surface.h"
#include "glide/ui/context.h"
#include "glide/ui/root.h"
#include "glide/ui/theme.h"
#include "glide/ui/wake.h"
#include "glide/ui/widget.h"

namespace ui::testing {

struct Canvas {
    std::vector<uint32_t> Px;
    glide::Surface S;
    Canvas(std::ptrdiff_t w, std::ptrdiff_t h) : Px(size_t(w * h)) {
        S = glide::SurfaceOver({reinterpret_cast<uint8_t*>(Px.data()), Px.size() * 4}, w, h, w).value();
    }
};

inline std::shared_ptr<Theme> Theme(float scale = 1) { return NewTheme(scale).value(); }

// The toolkit's clock, moved by hand; the real one comes back at the end.
struct FakeClock {
    platform::MonoTime Now = platform::MonoTime{} + std::chrono::hours(1);
    FakeClock() {
        SetClock([this] { return Now; });
    }
    ~FakeClock() { SetClock(nullptr); }
    void Advance(platform::Duration d) { Now += d; }
};

// Empties the wake queue; true when a wake was pending.
inline bool DrainWake() { return Wake().TryPop().has_value(); }

// A widget of a fixed size.
class Fixed : public Widget {
public:
    explicit Fixed(Size s) : size_(s) {}
    void Draw(Context&, glide::Surface&) override {}
    Size Measure(Context&, Size) override { return size_; }
    void Resize(Size s) { size_ = s; }

private:
    Size size_;
};
inline std::shared_ptr<Fixed> FixedBox(std::ptrdiff_t w, std::ptrdiff_t h) { return std::make_shared<Fixed>(Size{w, h}); }

// A child held at a fixed size.
class Sized : public Widget, public Container {
public:
    Sized(Size s, WidgetPtr child) : size_(s), child_(std::move(child)) {}
    std::span<const WidgetPtr> Children() override { return {&child_, 1}; }
    void Draw(Context& cx, glide::Surface& s) override { child_->Draw(cx, s); }
    Size Measure(Context& cx, Size) override {
        child_->Measure(cx, size_);
        return size_;
    }
    void Place(Context& cx, glide::Rect r) override {
        r_ = r;
        child_->Place(cx, r);
    }

private:
    Size size_;
    WidgetPtr child_;
};

// An interactive, focusable widget that records its events; it consumes
// the keys it is told to.
class Probe : public Widget, public Interactive, public Focusable {
public:
    explicit Probe(Size s) : size_(s) {}
    void Draw(Context&, glide::Surface&) override {}
    Size Measure(Context&, Size) override { return size_; }
    CursorShape Cursor() override { return CursorShape::Text; }
    void Hover(Context&, bool over) override { Hovers.push_back(over); }
    void Pointer(Context&, const PointerEvent& e) override { Pointers.push_back(e); }
    bool Key(Context&, const KeyEvent& e) override {
        Keys.push_back(e);
        return ConsumeKeys;
    }
    std::vector<bool> Hovers;
    std::vector<PointerEvent> Pointers;
    std::vector<KeyEvent> Keys;
    bool ConsumeKeys = false;

private:
    Size size_;
};

// An interactive widget that cannot take the focus.
class Touchable : public Widget, public Interactive {
public:
    explicit Touchable(Size s) : size_(s) {}
    void Draw(Context&, glide::Surface&) override {}
    Size Measure(Context&, Size) override { return size_; }
    CursorShape Cursor() override { return CursorShape::Hand; }
    void Hover(Context&, bool) override {}
    void Pointer(Context&, const PointerEvent& e) override { Pointers.push_back(e); }
    std::vector<PointerEvent> Pointers;

private:
    Size size_;
};

}  // namespace ui::testing
