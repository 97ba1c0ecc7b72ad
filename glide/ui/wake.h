// The wake queue through which any task asks the event loop for a redraw,
// and the toolkit's clock.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "platform/queue.h"

namespace ui {

struct WakeSignal {};

// Offers one wake to the event loop without waiting; a wake already pending
// absorbs it, so many calls before the loop runs cause one redraw. Any task
// may call it.
void Invalidate();

// The queue the event loop waits on (capacity 1).
platform::Queue<WakeSignal>& Wake();

// The monotonic time the toolkit's animations run on.
platform::MonoTime Now();

// Replaces the toolkit's clock (null: the monotonic clock again). For tests,
// which drive animations with a clock of their own; call it on the task that
// runs the widgets.
void SetClock(std::function<platform::MonoTime()> now);

}  // namespace ui
