// Tasks: one thread per task.
//
// Task owns its thread: it asks the body to stop (through the std::stop_token
// the body may take) and joins it when destroyed. Go starts a task nobody
// waits for (a per-request task that ends on its own); it must not touch
// anything that may be destroyed before it ends.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace platform {

class Task {
public:
    Task() = default;
    // Starts `body` on a thread of its own. `body` is callable as body() or
    // body(std::stop_token).
    template <class F>
    explicit Task(F&& body) : thread_(std::forward<F>(body)) {}
    Task(Task&&) noexcept = default;
    // Stops and joins the task held before, then takes over `other`'s.
    Task& operator=(Task&&) noexcept = default;
    ~Task() = default;  // std::jthread: request stop, then join

    bool Joinable() const { return thread_.joinable(); }
    // Waits for the task to end (no stop request).
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    // Asks the body to stop, through its stop_token.
    void RequestStop() { thread_.request_stop(); }
    std::stop_token StopToken() const { return thread_.get_stop_token(); }

private:
    std::jthread thread_;
};

// Starts `body` on a detached thread. When no thread can be started the
// process cannot go on: it writes one line to standard error and exits 1.
void Go(std::function<void()> body);

}  // namespace platform
