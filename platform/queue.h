// Bounded queues.
//
// A Queue<T> holds at most `capacity` items (at least 1; a capacity-1 queue is
// a one-slot queue). Producers that find it full either give
// up (TryPush) or wait for room (Push); consumers take items in order (TryPop,
// Pop, PopUntil). Close ends the queue for producers at once and for
// consumers once they have taken what was already queued. A queue is a
// Waitable: WaitAny reports it ready when it holds an item or is closed.
//
// The ring of slots is allocated once, at construction: pushing and popping
// never allocate (beyond what moving a T does).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/wait.h"

namespace platform {

// Why a timed wait ended without an item.
enum class WaitEnd {
    TimedOut,  // the deadline passed
    Closed,    // the queue is closed and empty
};

template <class T>
class Queue final : public Waitable {
public:
    explicit Queue(size_t capacity)
        : capacity_(std::max<size_t>(capacity, 1)), slots_(new std::optional<T>[capacity_]) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    size_t Capacity() const { return capacity_; }

    // Adds the item unless the queue is full or closed. The item is moved
    // from only when it is added.
    bool TryPush(T&& item) { return tryPush(std::move(item)); }
    bool TryPush(const T& item) { return tryPush(item); }

    // Waits for room, then adds the item; false (item untouched) when the
    // queue is or becomes closed.
    bool Push(T&& item) { return push(std::move(item)); }
    bool Push(const T& item) { return push(item); }

    // The oldest item, if there is one.
    std::optional<T> TryPop() {
        std::unique_lock lock(mu_);
        if (count_ == 0) return std::nullopt;
        return take(lock);
    }

    // Waits for an item; nullopt once the queue is closed and empty.
    std::optional<T> Pop() {
        std::unique_lock lock(mu_);
        while (count_ == 0 && !closed_) {
            ++waitingPop_;
            notEmpty_.wait(lock);
            --waitingPop_;
        }
        if (count_ == 0) return std::nullopt;
        return take(lock);
    }

    // Waits for an item until `deadline`.
    std::expected<T, WaitEnd> PopUntil(MonoTime deadline) {
        std::unique_lock lock(mu_);
        while (count_ == 0 && !closed_) {
            if (deadline == forever) {
                ++waitingPop_;
                notEmpty_.wait(lock);
                --waitingPop_;
                continue;
            }
            ++waitingPop_;
            std::cv_status st = notEmpty_.wait_until(lock, deadline);
            --waitingPop_;
            if (st == std::cv_status::timeout && count_ == 0 && !closed_)
                return std::unexpected(WaitEnd::TimedOut);
        }
        if (count_ == 0) return std::unexpected(WaitEnd::Closed);
        return *take(lock);
    }
    std::expected<T, WaitEnd> PopFor(Duration d) { return PopUntil(After(d)); }

    // Closes the queue: pushes fail from now on, every waiter wakes, and the
    // items already queued can still be taken. Closing twice is harmless.
    void Close() {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
        waiters_.NotifyAll();
    }

    bool Closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    size_t Size() const {
        std::lock_guard lock(mu_);
        return count_;
    }

    // Ready for WaitAny: an item is queued or the queue is closed.
    bool Ready() const override {
        std::lock_guard lock(mu_);
        return count_ > 0 || closed_;
    }

private:
    template <class U>
    bool tryPush(U&& item) {
        std::lock_guard lock(mu_);
        if (closed_ || count_ == capacity_) return false;
        put(std::forward<U>(item));
        return true;
    }

    template <class U>
    bool push(U&& item) {
        std::unique_lock lock(mu_);
        while (!closed_ && count_ == capacity_) {
            ++waitingPush_;
            notFull_.wait(lock);
            --waitingPush_;
        }
        if (closed_) return false;
        put(std::forward<U>(item));
        return true;
    }

    // With mu_ held and room in the ring.
    template <class U>
    void put(U&& item) {
        size_t tail = head_ + count_;
        if (tail >= capacity_) tail -= capacity_;
        slots_[tail].emplace(std::forward<U>(item));
        ++count_;
        if (waitingPop_ > 0) notEmpty_.notify_one();
        waiters_.NotifyAll();
    }

    // With mu_ held and an item in the ring.
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        std::optional<T> item(std::move(slots_[head_]));
        slots_[head_].reset();
        if (++head_ == capacity_) head_ = 0;
        --count_;
        if (waitingPush_ > 0) notFull_.notify_one();
        return item;
    }

    bool arm(detail::WaitLink& link) const override {
        std::lock_guard lock(mu_);
        if (count_ > 0 || closed_) return true;
        waiters_.Add(link);
        return false;
    }
    void disarm(detail::WaitLink& link) const override {
        std::lock_guard lock(mu_);
        waiters_.Remove(link);
    }

    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::unique_ptr<std::optional<T>[]> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
    size_t waitingPop_ = 0;
    size_t waitingPush_ = 0;
    bool closed_ = false;
    mutable detail::WaitList waiters_;
};

}  // namespace platform
