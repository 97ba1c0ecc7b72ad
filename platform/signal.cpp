/*
 * A one-way flag with waiting: fired_ changes only under mu_ but is also read without it, so
 * waiting on a fired signal takes no lock. The release store in Fire pairs with the acquire load
 * in Fired.
 */
#include "platform/signal.h"

namespace platform {

void Signal::Fire() {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    cv_.notify_all();
    waiters_.NotifyAll();
}

void Signal::Wait() const {
    if (Fired()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_.load(std::memory_order_relaxed); });
}

bool Signal::WaitUntil(MonoTime deadline) const {
    if (Fired()) return true;
    std::unique_lock lock(mu_);
    if (deadline == forever) {
        cv_.wait(lock, [this] { return fired_.load(std::memory_order_relaxed); });
        return true;
    }
    return cv_.wait_until(lock, deadline, [this] { return fired_.load(std::memory_order_relaxed); });
}

bool Signal::arm(detail::WaitLink& link) const {
    std::lock_guard lock(mu_);
    // Fire needs the same lock, so it cannot slip in between this check and Add and leave link
    // without a notification.
    if (fired_.load(std::memory_order_relaxed)) return true;
    waiters_.Add(link);
    return false;
}

void Signal::disarm(detail::WaitLink& link) const {
    std::lock_guard lock(mu_);
    waiters_.Remove(link);
}

}  // namespace platform
