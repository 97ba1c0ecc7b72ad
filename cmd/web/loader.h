// The window's load action: the typed address normalised and shown at once,
// then the page fetched on a task of its own. Fetches run one at a time
// (the `loading` lock, held for the whole fetch, the permission question
// included); each finished fetch replaces the article and the status in the
// order they finish, and a failed one leaves the article as it was.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/web/document.h"
#include "cmd/web/fetch.h"

namespace web {

// Where a load shows its results. Each is called from the loading task or
// the caller's, and must be safe for that.
struct LoadViews {
    std::function<void(std::string)> SetAddress;
    std::function<void(std::string)> SetStatus;
    std::function<void(Document)> SetDocument;
};

class Loader {
public:
    Loader(const platform::http::Client& client, AskNetwork ask, LoadViews views);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    // Waits for the fetches that have started.
    ~Loader();

    // Returns at once; the fetch runs on a task of its own.
    void load(std::string_view typed);

    // Waits until no fetch runs (for tests and tools).
    void WaitIdle();

private:
    void run(Address address);

    const platform::http::Client& client_;
    AskNetwork ask_;
    LoadViews views_;
    std::mutex loading_;  // one fetch at a time

    std::mutex countMu_;
    std::condition_variable idle_;
    int running_ = 0;  // fetch tasks started and not ended
};

}  // namespace web
