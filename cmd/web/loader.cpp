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
        views_.setStatus(address.error().Message());
        return;
    }
    views_.setAddress(address->text);
    views_.setStatus("Loading " + address->host + "\u2026");
    {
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
            views_.setStatus(fetched.error().Message());
        } else {
            views_.setDocument(std::move(fetched->document));
            views_.setStatus(std::move(fetched->info));
        }
    }
    // The last touch of this object: the destructor waits for it.
    std::lock_guard lock(countMu_);
    running_--;
    idle_.notify_all();
}

}  // namespace web
