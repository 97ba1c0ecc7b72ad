// A widget whose child a function gives before every measuring: what it
// shows follows state kept elsewhere (a registry, a service's replies) that
// other tasks change, while the widgets themselves change only on the
// event-loop task, between frames.
#pragma once

#include <functional>
#include <memory>

#include "glide/ui/widget.h"

namespace ui {

class FollowW : public Widget, public Container {
public:
    explicit FollowW(std::function<WidgetPtr()> child) : childFn_(std::move(child)) {}

    std::span<const WidgetPtr> Children() override;
    Size Measure(Context& cx, Size avail) override;
    void Place(Context& cx, glide::Rect r) override;
    void Draw(Context& cx, glide::Surface& s) override;

private:
    std::function<WidgetPtr()> childFn_;
    WidgetPtr child_;  // the last one given; may be null
};

std::shared_ptr<FollowW> Follow(std::function<WidgetPtr()> child);

}  // namespace ui
