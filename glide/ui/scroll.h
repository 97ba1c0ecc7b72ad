// A vertical scroll view: the content is dragged (and flung when let go),
// the bar's thumb is dragged or clicked, the wheel moves in animated steps,
// and rectangles are revealed on request. The offset is clamped to the
// scrollable range at every read.
#pragma once

#include <array>
#include <memory>

#include "glide/ui/widget.h"
#include "platform/clock.h"

namespace ui {

// How long a step animation (wheel, reveal, scrollTo) runs.
inline constexpr platform::Duration scrollTime = std::chrono::milliseconds(120);
// A fling slows as e^(-t / flingTau) and stops below flingStop pixels a second.
inline constexpr double flingTau = 0.325;
inline constexpr double flingStop = 20;
// The strip at the view's right edge, in design units, where the bar's thumb
// is drawn and grabbed; content that must not sit under it stops short.
inline constexpr float scrollBarWidth = 16;

class ScrollW : public Widget,
                public Container,
                public Interactive,
                public Claimer,
                public Animator,
                public std::enable_shared_from_this<ScrollW> {
public:
    explicit ScrollW(WidgetPtr child) : child_(std::move(child)) {}

    std::span<const WidgetPtr> Children() override { return {&child_, 1}; }
    CursorShape Cursor() override { return CursorShape::Arrow; }
    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    void Place(Context& cx, glide::Rect r) override;
    void Hover(Context& cx, bool over) override;
    void Pointer(Context& cx, const PointerEvent& e) override;
    bool Claims(Context& cx, std::ptrdiff_t x, std::ptrdiff_t y) override;
    bool Animating() override;

    // Animates to offset v.
    void scrollTo(float v);
    // Moves by d pixels (adding to a running step); whether anything moved.
    bool scrollBy(float d);
    // Scrolls so that r (window pixels) shows with a margin.
    void reveal(Context& cx, glide::Rect r);
    // d wheel notches; whether the view moved.
    bool Wheel(Context& cx, float d);

    // The offset now.
    float Offset() { return at(); }
    float MaxOffset() const;
    // The content is taller than the view.
    bool Scrollable() const { return content_ > r_.Dy(); }
    // The thumb's rectangle; empty when there is none.
    glide::Rect Thumb(Context& cx) const;
    bool Flinging() const { return flingV_ != 0; }
    float FlingVelocity() const { return flingV_; }

    WidgetPtr Self() { return shared_from_this(); }

private:
    struct Sample {
        std::ptrdiff_t Y = 0;
        platform::MonoTime T;
    };

    float clamp(float v) const;
    float at();
    void dragBar(Context& cx, std::ptrdiff_t y);
    bool inBarZone(Context& cx, std::ptrdiff_t x, std::ptrdiff_t y) const;
    void takeSample(std::ptrdiff_t y);
    void startFling();

    WidgetPtr child_;
    std::ptrdiff_t content_ = 0;
    float offset_ = 0;
    float from_ = 0, target_ = 0;
    platform::MonoTime moved_{};  // zero: no step animation
    bool dragging_ = false;
    std::ptrdiff_t dragStart_ = 0;
    float dragFrom_ = 0;
    std::array<Sample, 4> samples_{};
    int nsamples_ = 0;
    float flingV_ = 0;
    float flingFrom_ = 0;
    platform::MonoTime flingStart_{};
    bool barHover_ = false;
    bool barDrag_ = false;
    std::ptrdiff_t barGrab_ = 0;
};

std::shared_ptr<ScrollW> Scroll(WidgetPtr child);

}  // namespace ui
