#include "platform/task.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

// Starting a thread costs far more than handing work to one that waits (on
// this kind of machine, about 150 us against a few): Go reuses threads whose
// task has ended. Every task still runs on a thread of its own: a task is
// handed only to an idle thread, never queued behind another task.
class Workers {
public:
    void Start(std::function<void()> body) {
        {
            std::lock_guard lock(mu_);
            if (idle_ > handed_) {
                work_.push_back(std::move(body));
                ++handed_;
                wake_.notify_one();
                return;
            }
        }
        try {
            std::thread([this, first = std::move(body)]() mutable { run(std::move(first)); }).detach();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "platform: cannot start a task: %s\n", e.what());
            std::_Exit(1);
        }
    }

private:
    // Idle threads beyond this many end instead of waiting for work.
    static constexpr size_t maxIdle = 64;

    void run(std::function<void()> body) {
        for (;;) {
            body();
            body = nullptr;  // the task's captures go now, not when the next task comes
            std::unique_lock lock(mu_);
            if (idle_ >= maxIdle) return;
            ++idle_;
            wake_.wait(lock, [&] { return !work_.empty(); });
            --idle_;
            --handed_;
            body = std::move(work_.front());
            work_.pop_front();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    size_t idle_ = 0;    // threads waiting for work
    size_t handed_ = 0;  // tasks queued for those threads, not yet taken
};

// Never destroyed: detached threads may still use it while the process exits.
Workers& workers() {
    static Workers* w = new Workers();
    return *w;
}

}  // namespace

void Go(std::function<void()> body) { workers().Start(std::move(body)); }

}  // namespace platform
