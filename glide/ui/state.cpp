/*
 * Holds a string behind a mutex and runs its watchers on the task that calls Set.
 */
#include "glide/ui/state.h"

#include "glide/ui/wake.h"

namespace ui {

std::string State::Get() const {
    std::lock_guard lock(mu_);
    return v_;
}

void State::Set(std::string v) {
    std::vector<Watcher> watchers;
    {
        std::lock_guard lock(mu_);
        v_ = v;
        watchers = watchers_;
    }
    Invalidate();
    // Runs on a copy, so a watcher may call Watch; the addition takes effect from the next Set.
    for (auto& w : watchers) w(v);
}

void State::Watch(Watcher w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(w));
}

std::shared_ptr<State> NewState(std::string v) { return std::make_shared<State>(std::move(v)); }

}  // namespace ui
