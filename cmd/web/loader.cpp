/*
 * Starts page loads and reports their results through the views. load answers a bad address at
 * once in the caller; otherwise it counts the load in running_ and hands run to a task, and
 * WaitIdle blocks until that count is back to zero.
 */
#include "cmd/web/loader.h"

#include "platform/task.h"

namespace web {

Loader::Loader(const platform::http::Client& client, AskNetwork ask, LoadViews views)
    : client_(client), ask_(std::move(ask)), views_(std::move(views)) {}

Loader::~Loader() {
    WaitIdle();
}

void Loader::WaitIdle() {
    std::unique_lock lock(countMu_);
    idle_.wait(lock, [&] { return running_ == 0; });
}

void Loader::load(std::string_view typed) {
    auto address = normalise(typed);
    if (!address) {
        views_.SetStatus(address.error().Message());
        return;
    }
    views_.SetAddress(address->Text);
    views_.SetStatus("Loading " + address->Host + "\u2026");
    {
        // Counted before the task starts: if run did it, WaitIdle could see zero and the
        // destructor return while a task had yet to use this object.
        std::lock_guard lock(countMu_);
        running_++;
    }
    platform::Go([this, a = std::move(*address)]() mutable { run(std::move(a)); });
}

void Loader::run(Address address) {
    {
        std::lock_guard loading(loading_);
        auto fetched = fetch(client_, ask_, address);
        if (!fetched) {
            views_.SetStatus(fetched.error().Message());
        } else {
            views_.SetDocument(std::move(fetched->Document));
            views_.SetStatus(std::move(fetched->Info));
        }
    }
    // The last touch of this object: the destructor waits for it.
    std::lock_guard lock(countMu_);
    running_--;
    idle_.notify_all();
}

}  // namespace web
