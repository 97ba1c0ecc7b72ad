// Waiting on the first of several events.
//
//   platform::Queue<Frame> frames(128);
//   platform::Signal stop;
//   switch (platform::WaitAny({frames, stop, platform::Deadline::In(200ms)})) {
//   case 0: ...frames.TryPop()...; case 1: return; case 2: retransmit(); }
//
// Sources are queues (ready when an item is queued or the queue is closed),
// signals (ready once fired), Timer::After signals and deadlines. WaitAny
// returns the index of the first source that is ready (lowest index when
// several are), or waitTimedOut when its own deadline passes first.
//
// No polling: the waiting task registers a link (on its own stack) with each
// source and sleeps on its own condition variable; a source that becomes ready
// notifies the links registered with it. A source with no registered links
// pays one pointer test on its hot path.
//
// Readiness is a hint, as with poll(2): when two tasks take from the same
// queue, the item that woke one may be gone by the time it calls TryPop, so
// a consumer loops (TryPop, and WaitAny again when that is empty).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>

#include "platform/clock.h"

namespace platform {

class Waitable;
class Source;

namespace detail {

// One waiting WaitAny call: the sources notify it through its links.
struct Waiter {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Woken = false;  // guarded by Mu
};

// The registration of one Waiter with one source; lives on the waiter's
// stack, is linked into the source's WaitList under the source's lock.
struct WaitLink {
    platform::detail::Waiter* Waiter = nullptr;
    WaitLink* Prev = nullptr;
    WaitLink* Next = nullptr;
    bool Linked = false;
};

// An intrusive list of links, kept by a source and guarded by its lock.
class WaitList {
public:
    bool Empty() const { return head_ == nullptr; }
    void Add(WaitLink& link);
    void Remove(WaitLink& link);
    // Wakes every registered waiter. Call with the source's lock held (that
    // lock is what keeps a waiter alive until it has unregistered); cheap
    // when the list is empty.
    void NotifyAll() {
        if (head_ != nullptr) notifySlow();
    }

private:
    void notifySlow();
    WaitLink* head_ = nullptr;
};

}  // namespace detail

// Something WaitAny can wait on. Implemented by Queue<T> and Signal.
class Waitable {
public:
    // True when a wait on this source would end now.
    virtual bool Ready() const = 0;

protected:
    ~Waitable() = default;

private:
    friend int WaitAnyImpl(std::span<const Source> sources, MonoTime deadline);
    // Under the source's lock: true when ready (nothing registered); otherwise
    // registers the link and returns false.
    virtual bool arm(detail::WaitLink& link) const = 0;
    // Under the source's lock: unregisters the link if it is registered.
    virtual void disarm(detail::WaitLink& link) const = 0;
};

// A point in monotonic time, as a source for WaitAny: ready once it has passed.
struct Deadline {
    MonoTime When;
    static Deadline In(Duration d) { return Deadline{After(d)}; }
    static Deadline At(MonoTime t) { return Deadline{t}; }
};

// One source of a WaitAny: a Waitable (a queue, a signal) or a Deadline.
class Source {
public:
    Source(const Waitable& w) : waitable_(&w) {}  // NOLINT: implicit on purpose
    Source(Deadline d) : when_(d.When) {}         // NOLINT: implicit on purpose

    const platform::Waitable* Waitable() const { return waitable_; }
    MonoTime When() const { return when_; }

private:
    const platform::Waitable* waitable_ = nullptr;
    MonoTime when_ = forever;
};

// WaitAny's result when its deadline passed before any source was ready.
inline constexpr int waitTimedOut = -1;

int WaitAnyImpl(std::span<const Source> sources, MonoTime deadline);

// Waits until one of the sources is ready or `deadline` passes; returns the
// index of the first ready source or waitTimedOut. Sources must outlive the
// call. With no sources and no deadline it would wait forever: it returns
// waitTimedOut at once instead.
inline int WaitAny(std::initializer_list<Source> sources, MonoTime deadline = forever) {
    return WaitAnyImpl(std::span<const Source>(sources.begin(), sources.size()), deadline);
}
inline int WaitAny(std::span<const Source> sources, MonoTime deadline = forever) {
    return WaitAnyImpl(sources, deadline);
}

}  // namespace platform
