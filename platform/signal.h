// One-time signals: an event that happens once and stays happened.
//
//   platform::Signal done;
//   ... done.Fire();             // any task, any number of times
//   done.Wait();                  // or WaitUntil(deadline), or WaitAny({done, ...})
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"
#include "platform/wait.h"

namespace platform {

class Signal final : public Waitable {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Fires the signal and wakes every waiter; later calls do nothing.
    void Fire();
    // True once fired (a cheap atomic load).
    bool Fired() const { return fired_.load(std::memory_order_acquire); }
    // Waits until fired.
    void Wait() const;
    // Waits until fired or `deadline`; true when fired.
    bool WaitUntil(MonoTime deadline) const;
    bool WaitFor(Duration d) const { return WaitUntil(After(d)); }

    bool Ready() const override { return Fired(); }

private:
    bool arm(detail::WaitLink& link) const override;
    void disarm(detail::WaitLink& link) const override;

    std::atomic<bool> fired_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable detail::WaitList waiters_;
};

}  // namespace platform
