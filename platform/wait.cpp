/*
 * Blocks one thread until the first of several sources is ready, using links that each source
 * keeps in an intrusive list. Each round of WaitAnyImpl clears the wake flag, arms a link per
 * waitable, sleeps until notified or due, disarms the links and then looks for the first ready
 * source. A source's notification only sets the flag and signals the waiter; the links stay listed
 * until the waiter removes them.
 */
#include "platform/wait.h"

#include <array>
#include <vector>

namespace platform {
namespace detail {

void WaitList::Add(WaitLink& link) {
    link.Prev = nullptr;
    link.Next = head_;
    if (head_ != nullptr) head_->Prev = &link;
    head_ = &link;
    link.Linked = true;
}

void WaitList::Remove(WaitLink& link) {
    if (!link.Linked) return;
    if (link.Prev != nullptr)
        link.Prev->Next = link.Next;
    else
        head_ = link.Next;
    if (link.Next != nullptr) link.Next->Prev = link.Prev;
    link.Prev = link.Next = nullptr;
    link.Linked = false;
}

void WaitList::notifySlow() {
    for (WaitLink* l = head_; l != nullptr; l = l->Next) {
        Waiter* w = l->Waiter;
        std::lock_guard lock(w->Mu);
        // A waiter may be linked here more than once; the flag makes one notification enough.
        if (!w->Woken) {
            w->Woken = true;
            w->Cv.notify_one();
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
        // Sized once, before arming, because sources hold pointers to the links and a later resize
        // would move them.
        big.resize(n);
        links = big.data();
    }

    if (n == 0 && deadline == forever) return waitTimedOut;
    detail::Waiter waiter;
    for (;;) {
        {
            std::lock_guard lock(waiter.Mu);  // no link is registered here
            // Cleared before arming, so a notification that arrives during registration survives
            // until the sleep below and is not lost.
            waiter.Woken = false;
        }
        // Earliest time at which the wait must end.
        MonoTime due = deadline;
        for (const Source& s : sources)
            if (s.Waitable() == nullptr && s.When() < due) due = s.When();

        // Register with every waitable, stopping at the first that is ready.
        int ready = -1;
        size_t armed = 0;
        MonoTime now = MonoNow();
        for (size_t i = 0; i < n; ++i) {
            const Source& s = sources[i];
            if (s.Waitable() == nullptr) {
                if (now >= s.When()) {
                    ready = int(i);
                    break;
                }
                continue;
            }
            links[i].Waiter = &waiter;
            armed = i + 1;
            if (s.Waitable()->arm(links[i])) {
                ready = int(i);
                break;
            }
        }

        if (ready < 0 && now < due) {
            std::unique_lock lock(waiter.Mu);
            while (!waiter.Woken) {
                if (due == forever) {
                    waiter.Cv.wait(lock);
                } else if (waiter.Cv.wait_until(lock, due) == std::cv_status::timeout) {
                    break;
                }
            }
        }

        // The links and the waiter live in this call, so they must leave every list before it
        // returns or starts another round.
        for (size_t i = 0; i < armed; ++i)
            if (sources[i].Waitable() != nullptr) sources[i].Waitable()->disarm(links[i]);
        if (ready >= 0) return ready;

        // Which source woke us? The first ready one, in order.
        now = MonoNow();
        for (size_t i = 0; i < n; ++i) {
            const Source& s = sources[i];
            if (s.Waitable() == nullptr ? now >= s.When() : s.Waitable()->Ready()) return int(i);
        }
        if (now >= deadline) return waitTimedOut;
        // Woken for an item another task took first: wait again.
    }
}

}  // namespace platform
