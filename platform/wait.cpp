#include "platform/wait.h"

#include <array>
#include <vector>

namespace platform {
namespace detail {

void WaitList::Add(WaitLink& link) {
    link.prev = nullptr;
    link.next = head_;
    if (head_ != nullptr) head_->prev = &link;
    head_ = &link;
    link.linked = true;
}

void WaitList::Remove(WaitLink& link) {
    if (!link.linked) return;
    if (link.prev != nullptr)
        link.prev->next = link.next;
    else
        head_ = link.next;
    if (link.next != nullptr) link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    link.linked = false;
}

void WaitList::notifySlow() {
    for (WaitLink* l = head_; l != nullptr; l = l->next) {
        Waiter* w = l->waiter;
        std::lock_guard lock(w->mu);
        if (!w->woken) {
            w->woken = true;
            w->cv.notify_one();
        }
    }
}

}  // namespace detail

int WaitAnyImpl(std::span<const Source> sources, MonoTime deadline) {
    const size_t n = sources.size();
    std::array<detail::WaitLink, 8> small;
    std::vector<detail::WaitLink> big;
    detail::WaitLink* links = small.data();
    if (n > small.size()) {
        big.resize(n);
        links = big.data();
    }

    if (n == 0 && deadline == Forever) return WaitTimedOut;
    detail::Waiter waiter;
    for (;;) {
        {
            std::lock_guard lock(waiter.mu);  // no link is registered here
            waiter.woken = false;
        }
        // Earliest time at which the wait must end.
        MonoTime due = deadline;
        for (const Source& s : sources)
            if (s.waitable() == nullptr && s.when() < due) due = s.when();

        // Register with every waitable, stopping at the first that is ready.
        int ready = -1;
        size_t armed = 0;
        MonoTime now = MonoNow();
        for (size_t i = 0; i < n; ++i) {
            const Source& s = sources[i];
            if (s.waitable() == nullptr) {
                if (now >= s.when()) {
                    ready = int(i);
                    break;
                }
                continue;
            }
            links[i].waiter = &waiter;
            armed = i + 1;
            if (s.waitable()->arm(links[i])) {
                ready = int(i);
                break;
            }
        }

        if (ready < 0 && now < due) {
            std::unique_lock lock(waiter.mu);
            while (!waiter.woken) {
                if (due == Forever) {
                    waiter.cv.wait(lock);
                } else if (waiter.cv.wait_until(lock, due) == std::cv_status::timeout) {
                    break;
                }
            }
        }

        for (size_t i = 0; i < armed; ++i)
            if (sources[i].waitable() != nullptr) sources[i].waitable()->disarm(links[i]);
        if (ready >= 0) return ready;

        // Which source woke us? The first ready one, in order.
        now = MonoNow();
        for (size_t i = 0; i < n; ++i) {
            const Source& s = sources[i];
            if (s.waitable() == nullptr ? now >= s.when() : s.waitable()->Ready()) return int(i);
        }
        if (now >= deadline) return WaitTimedOut;
        // Woken for an item another task took first: wait again.
    }
}

}  // namespace platform
