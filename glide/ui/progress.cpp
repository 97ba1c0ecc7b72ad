#include "glide/ui/progress.h"

#include <algorithm>
#include <cmath>

#include "glide/ui/context.h"
#include "glide/ui/wake.h"

namespace ui {

std::shared_ptr<ProgressW> Progress(ProgressW::ShareFn share) { return std::make_shared<ProgressW>(std::move(share)); }

Size ProgressW::Measure(Context& cx, Size avail) {
    // As wide as it may be: a bar's length is what it shows.
    return {std::max(avail.W, cx.Px(120)), cx.Px(progressHeight)};
}

glide::Rect ProgressW::Filled(Context& cx) {
    const std::ptrdiff_t w = r_.Dx();
    if (auto share = share_()) {
        // NaN counts as nothing done.
        const float done = std::clamp(*share == *share ? *share : 0.0f, 0.0f, 1.0f);
        return glide::XYWH(r_.X0, r_.Y0, std::ptrdiff_t(std::lround(done * float(w))), r_.Dy());
    }
    // A third of the track, entering at the left and leaving at the right.
    const std::ptrdiff_t segment = std::max<std::ptrdiff_t>(w / 3, cx.Px(progressHeight));
    const double sweep = std::chrono::duration<double>(progressSweep).count();
    const double t = std::fmod(std::chrono::duration<double>(Now().time_since_epoch()).count(), sweep) / sweep;
    const std::ptrdiff_t x0 = r_.X0 - segment + std::ptrdiff_t(t * double(w + segment));
    return glide::Rect{std::max(x0, r_.X0), r_.Y0, std::min(x0 + segment, r_.X1), r_.Y1};
}

void ProgressW::Draw(Context& cx, glide::Surface& s) {
    const float radius = float(r_.Dy()) / 2;
    s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), radius), glide::Surface3);
    glide::Rect fill = Filled(cx);
    if (fill.Dx() <= 0) return;
    // Drawn within the track, so that a short fill keeps the track's round end.
    auto clip = s.PushClip(fill);
    s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), radius), cx.Theme().Accent);
}

}  // namespace ui
