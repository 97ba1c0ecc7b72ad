/*
 * Scrolls one child vertically by placing it above the view's top by an offset. at() works that
 * offset out from the clock: a drag's own value comes first, then a decaying fling, then an eased
 * step that rests at its target. Place stores the result in offset_, which Thumb and reveal read,
 * so they work from the last stored position and not from the running animation. Input changes
 * this state and calls Invalidate; the movement itself happens as later frames call Place.
 */
#include "glide/ui/scroll.h"

#include <algorithm>
#include <cmath>

#include "glide/ui/context.h"
#include "glide/ui/wake.h"

namespace ui {

namespace {
constexpr std::ptrdiff_t measureHeight = 1048576;
constexpr platform::Duration flingMaxPause = std::chrono::milliseconds(100);

double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

std::shared_ptr<ScrollW> Scroll(WidgetPtr child) { return std::make_shared<ScrollW>(std::move(child)); }

float ScrollW::MaxOffset() const { return float(std::max<std::ptrdiff_t>(content_ - r_.Dy(), 0)); }

float ScrollW::clamp(float v) const { return std::clamp(v, 0.0f, MaxOffset()); }

// Not const: the read that finds a fling finished also ends it, so Animating stays true for a
// fling until something asks for the offset.
float ScrollW::at() {
    if (dragging_ || barDrag_) return clamp(offset_);
    if (flingV_ != 0) {
        double s = seconds(Now() - flingStart_);
        double e = std::exp(-s / flingTau);
        if (std::abs(flingV_ * e) < flingStop) {
            flingV_ = 0;
            // The last stored offset becomes the resting one. A release leaves moved_ at zero, so
            // later reads skip the easing and return target_.
            target_ = clamp(offset_);
            return target_;
        }
        // The integral of the decaying velocity: from 80 at 2000 pixels a second the fling nears
        // 80 + 2000 x 0.325 = 730.
        float v = clamp(float(flingFrom_ + flingV_ * flingTau * (1 - e)));
        // The fling hit an end: it stops there.
        if (v == 0 || v == MaxOffset()) {
            flingV_ = 0;
            target_ = v;
        }
        return v;
    }
    double p = 1;
    if (moved_ != platform::MonoTime{}) p = std::min(seconds(Now() - moved_) / seconds(scrollTime), 1.0);
    double q = 1 - p;
    // Cubic ease-out: halfway through a step from 0 to 48, q is 0.5 and the offset 42. With moved_
    // zero, p stays 1 and this is target_.
    return clamp(float(from_ + (target_ - from_) * (1 - q * q * q)));
}

Size ScrollW::Measure(Context& cx, Size avail) {
    Size c = child_->Measure(cx, {avail.W, measureHeight});
    return {c.W, std::min(avail.H, c.H)};
}

void ScrollW::Place(Context& cx, glide::Rect r) {
    r_ = r;
    // Measured again because the final width can differ from the one offered to Measure. r_ and
    // content_ must be set before at(), which clamps to the range they give; shrunken content thus
    // pulls the offset back.
    content_ = child_->Measure(cx, {r.Dx(), measureHeight}).H;
    offset_ = at();
    std::ptrdiff_t top = r.Y0 - std::ptrdiff_t(offset_ + 0.5f);
    child_->Place(cx, {r.X0, top, r.X1, top + std::max(content_, r.Dy())});
}

glide::Rect ScrollW::Thumb(Context& cx) const {
    std::ptrdiff_t h = r_.Dy();
    if (content_ <= h || h < 1) return {};
    std::ptrdiff_t m = cx.Px(3);
    std::ptrdiff_t w = (barHover_ || barDrag_) ? cx.Px(8) : cx.Px(4);
    // The length is the view's share of the content, but at least 32 units: 100 over 1020 would
    // give 9 pixels, so 32 is used at scale 1.
    std::ptrdiff_t length = std::max((h - 2 * m) * h / content_, cx.Px(32));
    std::ptrdiff_t top =
        r_.Y0 + m + std::ptrdiff_t(double(h - 2 * m - length) * offset_ / double(std::max<std::ptrdiff_t>(content_ - h, 1)));
    return {r_.X1 - m - w, top, r_.X1 - m, top + length};
}

void ScrollW::Draw(Context& cx, glide::Surface& s) {
    {
        auto clip = s.PushClip(r_);
        child_->Draw(cx, s);
    }
    glide::Rect t = Thumb(cx);
    if (t.Empty()) return;
    const glide::Mask& m = cx.RoundRect(t.Dx(), t.Dy(), float(t.Dx()) / 2);
    s.DrawMaskAlpha(t.X0, t.Y0, m, glide::TextSecondary, (barHover_ || barDrag_) ? 200 : 110);
}

bool ScrollW::Animating() {
    if (flingV_ != 0) return true;
    if (moved_ == platform::MonoTime{} || dragging_) return false;
    return Now() - moved_ < scrollTime;
}

bool ScrollW::inBarZone(Context& cx, std::ptrdiff_t x, std::ptrdiff_t y) const {
    if (!Scrollable()) return false;
    return glide::Rect{r_.X1 - cx.Px(scrollBarWidth), r_.Y0, r_.X1, r_.Y1}.Contains(x, y);
}

bool ScrollW::Claims(Context& cx, std::ptrdiff_t x, std::ptrdiff_t y) { return inBarZone(cx, x, y); }

// Only leaving is handled here; Pointer sets barHover_, as it takes a position to tell the bar
// from the content.
void ScrollW::Hover(Context&, bool over) {
    if (!over && barHover_) {
        barHover_ = false;
        Invalidate();
    }
}

void ScrollW::scrollTo(float v) {
    flingV_ = 0;
    // Read before target_ and moved_ change, so a step that interrupts another starts from where
    // that one has got to.
    from_ = at();
    target_ = clamp(v);
    moved_ = Now();
    Invalidate();
}

bool ScrollW::scrollBy(float d) {
    // Quick successive wheel notches add up from the running target.
    bool stepping = flingV_ == 0 && moved_ != platform::MonoTime{} && Now() - moved_ < scrollTime;
    float base = stepping ? target_ : at();
    float to = clamp(base + d);
    // Already at the end in that direction: no animation starts, and the caller learns that
    // nothing moved.
    if (to == clamp(base)) return false;
    scrollTo(to);
    return true;
}

bool ScrollW::Wheel(Context& cx, float d) { return scrollBy(float(cx.Px(48)) * d); }

// r is in window pixels, so offset_ turns its edges into the offsets that would show them with the
// margin. In a view 100 high at offset 0, a rectangle at 300..320 gives top 288 and bottom 232,
// and the view goes to 232. One at 300..500 gives bottom 412, so the smaller top wins.
void ScrollW::reveal(Context& cx, glide::Rect r) {
    float m = float(cx.Px(12));
    float top = float(r.Y0 - r_.Y0) - m + offset_;
    if (offset_ > top) {
        scrollTo(top);
        return;
    }
    float bottom = float(r.Y1 - r_.Y1) + m + offset_;
    if (offset_ < bottom) scrollTo(std::min(bottom, top));
}

void ScrollW::dragBar(Context& cx, std::ptrdiff_t y) {
    glide::Rect t = Thumb(cx);
    if (t.Empty()) return;
    std::ptrdiff_t m = cx.Px(3);
    std::ptrdiff_t track = r_.Dy() - 2 * m - t.Dy();
    // The inverse of Thumb's position: with a track of 62, a grab of 16 and a range of 920, y = 50
    // in a view at 0 gives 31 / 62 x 920 = 460.
    offset_ = clamp(float(double(y - barGrab_ - r_.Y0 - m) / double(std::max<std::ptrdiff_t>(track, 1)) * MaxOffset()));
}

void ScrollW::takeSample(std::ptrdiff_t y) {
    // The newest sample sits at the back, so the valid ones are the last nsamples_ entries.
    std::rotate(samples_.begin(), samples_.begin() + 1, samples_.end());
    samples_.back() = {y, Now()};
    nsamples_ = std::min(nsamples_ + 1, 4);
}

void ScrollW::startFling() {
    int n = nsamples_;
    if (n < 2) return;
    const Sample& oldest = samples_[size_t(4 - n)];
    const Sample& newest = samples_.back();
    double dt = seconds(newest.T - oldest.T);
    if (dt <= 0 || Now() - newest.T > flingMaxPause) return;
    // Averaged over the kept samples: 50, 30, 10 and 10 across 20 ms give 2000.
    flingV_ = float(-double(newest.Y - oldest.Y) / dt);  // moving the pointer up scrolls down
    flingFrom_ = offset_;
    flingStart_ = Now();
    Invalidate();
}

void ScrollW::Pointer(Context& cx, const PointerEvent& e) {
    switch (e.Kind) {
    case PointerPress:
        // The fling ends where it has got to.
        offset_ = at();
        flingV_ = 0;
        if (inBarZone(cx, e.X, e.Y)) {
            barDrag_ = true;
            glide::Rect t = Thumb(cx);
            // Off the thumb, the thumb centres on the pointer.
            barGrab_ = (e.Y >= t.Y0 && e.Y < t.Y1) ? e.Y - t.Y0 : t.Dy() / 2;
            dragBar(cx, e.Y);
            break;
        }
        dragging_ = true;
        dragStart_ = e.Y;
        dragFrom_ = offset_;
        nsamples_ = 0;
        takeSample(e.Y);
        break;
    case PointerMove:
        if (barDrag_) {
            dragBar(cx, e.Y);
        } else if (dragging_) {
            // Counted from the press, not from the last move: a pointer that overshoots an end
            // must come back before the content moves again.
            offset_ = clamp(dragFrom_ - float(e.Y - dragStart_));
            takeSample(e.Y);
        } else {
            barHover_ = inBarZone(cx, e.X, e.Y);
        }
        break;
    case PointerRelease:
    case PointerCancel:
        if (dragging_ && e.Kind == PointerRelease) {
            // A pointer held still before the release does not fling: the
            // pause is measured before the release adds its own sample.
            bool paused = nsamples_ > 0 && Now() - samples_.back().T > flingMaxPause;
            takeSample(e.Y);
            if (!paused) startFling();
        }
        dragging_ = false;
        barDrag_ = false;
        // Without this, at() would go back to an older step's target once the drag flags are
        // clear. A fling just started is unaffected, as at() checks it first.
        from_ = target_ = offset_;
        moved_ = {};
        break;
    }
    Invalidate();
}

}  // namespace ui
