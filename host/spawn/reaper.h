// The apps a spawner started, watched until they end. One thread waits on
// every app's process descriptor at once and reaps each app as it ends, so
// an ended app never lingers as a zombie and no thread is spent per app.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/spawn/spawn.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace host::spawn {

// An app that runs.
struct RunningApp {
    pid_t Pid = 0;
    std::string Name;
    bool operator==(const RunningApp&) const = default;
};

// An app that ended, with its exit status (128 plus the signal's number when
// a signal ended it).
struct EndedApp {
    pid_t Pid = 0;
    std::string Name;
    int Status = 0;
};

class Reaper {
public:
    // `ended` (optional) is told of every app that ends, on the reaper's
    // thread, after the app has left Running and before WaitAll sees it gone.
    static platform::Result<std::unique_ptr<Reaper>> Start(std::function<void(const EndedApp&)> ended);
    // Kills and reaps every app still running.
    ~Reaper();
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // Watches a started app; on failure the app is killed (and reaped).
    platform::Status Add(Process process, std::string name);
    // The apps that run, in the order they were started.
    std::vector<RunningApp> Running() const;
    // Waits until no app runs, at most `limit`; true when none does.
    bool WaitAll(std::chrono::milliseconds limit);

private:
    struct Watched {
        host::spawn::Process Process;
        std::string Name;
        platform::Fd Pidfd;  // readable once the process has ended
    };

    Reaper() = default;
    void run();
    void wake();
    void reap(pid_t pid);

    std::function<void(const EndedApp&)> ended_;
    platform::Fd wake_;  // an eventfd: the list changed, or the reaper stops
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Watched> watched_;  // guarded by mu_
    int reaping_ = 0;               // apps out of the list but not yet told; guarded by mu_
    bool stopping_ = false;         // guarded by mu_
    std::thread thread_;
};

}  // namespace host::spawn
