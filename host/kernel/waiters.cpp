#include "host/kernel/waiters.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "host/kernel/codes.h"

namespace host::kernel {
namespace {

// A real-time signal nothing else in the process uses. glibc keeps the first
// few for itself and moves SIGRTMIN past them.
int wakeSignal() { return SIGRTMIN + 6; }

// The handler does nothing: the signal's only work is to end ppoll.
void onWake(int) {}

struct Waiter {
    pthread_t Thread;
    std::atomic<bool> Cancelled{false};
};

class Registry {
public:
    void Add(int fd, Waiter& w) {
        std::lock_guard lock(mu_);
        waiting_.emplace(fd, &w);
    }

    void Remove(int fd, Waiter& w) {
        std::lock_guard lock(mu_);
        auto [first, last] = waiting_.equal_range(fd);
        for (auto it = first; it != last; ++it) {
            if (it->second == &w) {
                waiting_.erase(it);
                return;
            }
        }
    }

    // Under the lock throughout: a wait either registered before (and is
    // cancelled) or registers after the descriptor is closed (and finds it
    // closed), never in between.
    int CancelAndClose(int fd) {
        std::lock_guard lock(mu_);
        auto [first, last] = waiting_.equal_range(fd);
        for (auto it = first; it != last; ++it) {
            it->second->Cancelled.store(true, std::memory_order_release);
            pthread_kill(it->second->Thread, wakeSignal());
        }
        waiting_.erase(first, last);
        return close(fd);
    }

private:
    std::mutex mu_;
    std::unordered_multimap<int, Waiter*> waiting_;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: waits may run until the process ends
    return *r;
}

// The signal mask for ppoll: the thread's own with the wake signal let
// through. The first call in a thread blocks the wake signal for the rest of
// its life, and the first in the process installs the handler.
const sigset_t& pollMask() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction sa {};
        sa.sa_handler = onWake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wake must end ppoll
        sigaction(wakeSignal(), &sa, nullptr);
    });
    thread_local const sigset_t mask = [] {
        sigset_t wake, old;
        sigemptyset(&wake);
        sigaddset(&wake, wakeSignal());
        pthread_sigmask(SIG_BLOCK, &wake, &old);
        sigdelset(&old, wakeSignal());
        return old;
    }();
    return mask;
}

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Registration of one wait, undone on every way out.
class Registered {
public:
    Registered(int fd, Waiter& w) : fd_(fd), w_(w) { registry().Add(fd, w); }
    ~Registered() { registry().Remove(fd_, w_); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    int fd_;
    Waiter& w_;
};

}  // namespace

int64_t PollOne(pollfd& p, int64_t timeoutNs) {
    const sigset_t& mask = pollMask();
    const int64_t deadline = timeoutNs < 0 ? 0 : monotonicNs() + timeoutNs;
    Waiter self{pthread_self()};
    Registered registered(p.fd, self);
    for (;;) {
        timespec limit;
        if (timeoutNs >= 0) {
            int64_t left = std::max<int64_t>(deadline - monotonicNs(), 0);
            limit = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        }
        int n = ppoll(&p, 1, timeoutNs >= 0 ? &limit : nullptr, &mask);
        if (self.Cancelled.load(std::memory_order_acquire)) return ErrCancelled;
        if (n >= 0) return n;
        // A wake meant for an earlier wait of this thread can arrive late;
        // it ends this ppoll without cancelling the wait.
        if (errno != EINTR) return FromErrno(errno);
    }
}

int CloseEndingWaits(int fd) { return registry().CancelAndClose(fd); }

}  // namespace host::kernel
