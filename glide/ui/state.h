// An observable text value: setting it wakes the event loop and tells every
// watcher.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ui {

class State {
public:
    using Watcher = std::function<void(const std::string&)>;

    explicit State(std::string v) : v_(std::move(v)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Any task may call Get and Set.
    std::string Get() const;
    // Stores v, wakes the event loop, then calls every watcher with v in the
    // order they were added (outside the state's lock, so a watcher may read
    // the state).
    void Set(std::string v);
    void Watch(Watcher w);

private:
    mutable std::mutex mu_;
    std::string v_;                   // guarded by mu_
    std::vector<Watcher> watchers_;   // guarded by mu_
};

std::shared_ptr<State> NewState(std::string v);

}  // namespace ui
