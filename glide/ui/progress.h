// A progress bar: the share done (0 to 1) from a function called on every
// frame; while the function gives nothing (work whose end is not known), a
// segment runs along the track, and the bar animates.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "glide/ui/widget.h"
#include "platform/clock.h"

namespace ui {

// The height of the bar and the time the running segment takes to cross the
// track once.
inline constexpr float progressHeight = 6;
inline constexpr platform::Duration progressSweep = std::chrono::milliseconds(1200);

class ProgressW : public Widget, public Animator {
public:
    using ShareFn = std::function<std::optional<float>()>;
    explicit ProgressW(ShareFn share) : share_(std::move(share)) {}

    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    bool Animating() override { return !share_(); }

    // The filled part of the bar's rectangle for the share now.
    glide::Rect Filled(Context& cx);

private:
    ShareFn share_;
};

std::shared_ptr<ProgressW> Progress(ProgressW::ShareFn share);

}  // namespace ui
