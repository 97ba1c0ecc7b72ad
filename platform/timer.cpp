/*
 * Keeps the process's pending timers in a min-heap by deadline and runs their actions on one
 * detached thread. The Timer methods go to the single TimerService, whose mutex guards the heap,
 * the sequence counter and the running marker. Starting a timer pushes its shared state and wakes
 * the thread if that state became the root; the thread sleeps until the root is due, takes it off
 * the heap and runs its action unlocked. Each state records its own heap position, so stopping or
 * moving it needs no search.
 */
#include "platform/timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/task.h"

namespace platform {
namespace detail {

struct TimerState {
    explicit TimerState(std::function<void()> a) : Action(std::move(a)) {}
    std::function<void()> Action;
    // Guarded by the service's lock:
    MonoTime Due{};
    uint64_t Seq = 0;                 // start order, to break ties
    size_t HeapIndex = SIZE_MAX;      // position in the heap, or SIZE_MAX
};

namespace {

// The process's timer thread and its heap of pending timers.
class TimerService {
public:
    static TimerService& Get() {
        // Never destroyed: timers may be used by static objects and detached tasks.
        static TimerService* service = new TimerService;
        return *service;
    }

    void Start(const std::shared_ptr<TimerState>& t, Duration d, bool* wasPending) {
        // Taken before the lock, so time spent waiting for the mutex does not postpone the
        // deadline.
        MonoTime due = After(d);
        std::lock_guard lock(mu_);
        ensureThread();
        bool pending = t->HeapIndex != SIZE_MAX;
        if (wasPending != nullptr) *wasPending = pending;
        if (pending) remove(t->HeapIndex);
        t->Due = due;
        t->Seq = nextSeq_++;
        push(t);
        // Other changes need no wake-up: if the old root was removed or moved later, the thread
        // wakes at the old time, finds nothing due and sleeps again.
        if (t->HeapIndex == 0) cv_.notify_one();  // new earliest deadline
    }

    bool Stop(TimerState* t) {
        std::lock_guard lock(mu_);
        if (t->HeapIndex == SIZE_MAX) return false;
        remove(t->HeapIndex);
        return true;
    }

    bool Pending(const TimerState* t) {
        std::lock_guard lock(mu_);
        return t->HeapIndex != SIZE_MAX;
    }

    // Stops `t` and, unless called from the timer thread, waits while its action runs.
    void Release(TimerState* t) {
        std::unique_lock lock(mu_);
        if (t->HeapIndex != SIZE_MAX) remove(t->HeapIndex);
        // Waiting here on the timer thread would deadlock, since only that thread clears running_.
        if (std::this_thread::get_id() == threadId_) return;
        done_.wait(lock, [&] { return running_ != t; });
    }

private:
    TimerService() = default;

    void ensureThread() {
        if (started_) return;
        started_ = true;
        // The new thread blocks on mu_ until Start has pushed its timer and returned.
        Go([this] { run(); });
    }

    void run() {
        std::unique_lock lock(mu_);
        threadId_ = std::this_thread::get_id();
        for (;;) {
            if (heap_.empty()) {
                cv_.wait(lock);
                continue;
            }
            MonoTime due = heap_.front()->Due;
            if (due == forever) {
                cv_.wait(lock);
                continue;
            }
            if (MonoNow() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            // This reference keeps the state alive once it has left the heap, even if the action
            // destroys its own Timer.
            std::shared_ptr<TimerState> t = heap_.front();
            remove(0);
            // Set before unlocking, so a concurrent Release sees the action as running and waits
            // for it.
            running_ = t.get();
            // Actions may call Start or Stop, which lock mu_ themselves.
            lock.unlock();
            t->Action();
            lock.lock();
            running_ = nullptr;
            done_.notify_all();
            // If its Timer is gone, the state (and the action's captures) dies
            // here, outside the lock, so their destructors may use timers.
            lock.unlock();
            t.reset();
            lock.lock();
        }
    }

    static bool before(const TimerState* a, const TimerState* b) {
        return a->Due < b->Due || (a->Due == b->Due && a->Seq < b->Seq);
    }

    void place(size_t i, std::shared_ptr<TimerState> t) {
        t->HeapIndex = i;
        heap_[i] = std::move(t);
    }

    void push(const std::shared_ptr<TimerState>& t) {
        // The empty slot is a hole: siftUp reads only the parents above it, then fills it.
        heap_.emplace_back();
        siftUp(heap_.size() - 1, t);
    }

    void siftUp(size_t i, std::shared_ptr<TimerState> t) {
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(t.get(), heap_[parent].get())) break;
            place(i, std::move(heap_[parent]));
            i = parent;
        }
        place(i, std::move(t));
    }

    void siftDown(size_t i, std::shared_ptr<TimerState> t) {
        const size_t n = heap_.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1].get(), heap_[child].get())) ++child;
            if (!before(heap_[child].get(), t.get())) break;
            place(i, std::move(heap_[child]));
            i = child;
        }
        place(i, std::move(t));
    }

    void remove(size_t i) {
        // Has to come before the move below: when i is the last slot, heap_[i] is null afterwards.
        heap_[i]->HeapIndex = SIZE_MAX;
        std::shared_ptr<TimerState> last = std::move(heap_.back());
        heap_.pop_back();
        if (i == heap_.size()) return;  // it was the last one
        // The last entry may come from another branch and be earlier than the parent here. With
        // deadlines 1, 10, 2, 11, 12, 3, removing index 3 would put 3 below 10, so it moves up to
        // index 1.
        if (i > 0 && before(last.get(), heap_[(i - 1) / 2].get()))
            siftUp(i, std::move(last));
        else
            siftDown(i, std::move(last));
    }

    std::mutex mu_;
    std::condition_variable cv_;    // the earliest deadline changed
    std::condition_variable done_;  // an action returned
    std::vector<std::shared_ptr<TimerState>> heap_;
    uint64_t nextSeq_ = 0;
    TimerState* running_ = nullptr;
    std::thread::id threadId_;
    bool started_ = false;
};

}  // namespace
}  // namespace detail

Timer::Timer(std::function<void()> action)
    : state_(std::make_shared<detail::TimerState>(std::move(action))) {}

Timer::~Timer() { detail::TimerService::Get().Release(state_.get()); }

void Timer::Start(Duration d) { detail::TimerService::Get().Start(state_, d, nullptr); }

bool Timer::Stop() { return detail::TimerService::Get().Stop(state_.get()); }

bool Timer::Reset(Duration d) {
    bool was = false;
    detail::TimerService::Get().Start(state_, d, &was);
    return was;
}

bool Timer::Pending() const { return detail::TimerService::Get().Pending(state_.get()); }

std::shared_ptr<Signal> Timer::After(Duration d) {
    auto sig = std::make_shared<Signal>();
    // No Timer owns this state: the heap's reference keeps it until the timer thread has fired the
    // signal and dropped it.
    auto state = std::make_shared<detail::TimerState>([sig] { sig->Fire(); });
    detail::TimerService::Get().Start(state, d, nullptr);
    return sig;
}

}  // namespace platform
