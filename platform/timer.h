// One-shot timers.
//
// A Timer runs its action once, on the process's one timer thread, when the
// time given to Start has passed. The timer thread is started on first use and
// keeps every pending timer of the process ordered by deadline (a min-heap);
// it sleeps on a condition variable until the earliest one is due: no polling.
// Actions run one after another on that thread, so an action must be short:
// set state, fire a signal, TryPush to a queue, start another task. It must
// not block (no channel waits, no Push that can wait, no long locks).
//
//   platform::Timer retransmit([this] { wake_.TryPush(Tick{}); });
//   retransmit.Start(200ms);  // or Reset(...) to move it, Stop() to cancel
//
// Destruction: ~Timer stops the timer; when its action is running at that
// moment on the timer thread, the destructor waits for the action to return,
// unless the destructor is itself called from within that action (a timer may
// destroy itself from its action). So never destroy a Timer while holding a
// lock its action takes, and an action may destroy other timers only if their
// actions do not wait for it (they cannot be running: actions run one at a time).
//
// For WaitAny, `Timer::After(d)` gives a Signal that fires after `d`; a plain
// deadline is cheaper still: platform::Deadline::In(d) (no timer thread).
#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/signal.h"

namespace platform {

namespace detail {
struct TimerState;
}

class Timer {
public:
    explicit Timer(std::function<void()> action);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer to run its action once after `d`; when it is already
    // pending its deadline moves (same as Reset).
    void Start(Duration d);
    // Disarms it; true when that stopped a pending run (false when it had
    // already run, is running now, or was not started). After Stop returns
    // true the action will not run for that arming.
    bool Stop();
    // Start(d), returning whether the timer was pending before.
    bool Reset(Duration d);
    // True while armed and not yet run.
    bool Pending() const;

    // A signal fired after `d` by the timer thread (it fires even when every
    // holder has dropped it; it is freed after firing).
    static std::shared_ptr<Signal> After(Duration d);

private:
    std::shared_ptr<detail::TimerState> state_;
};

}  // namespace platform
