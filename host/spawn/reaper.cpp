#include "host/spawn/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace host::spawn {

platform::Result<std::unique_ptr<Reaper>> Reaper::Start(std::function<void(const EndedApp&)> ended) {
    std::unique_ptr<Reaper> r(new Reaper());
    r->ended_ = std::move(ended);
    r->wake_ = platform::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!r->wake_.Valid()) return platform::Fail(ErrStart.Wrap(fmt::format("eventfd: {}", std::strerror(errno))));
    r->thread_ = std::thread([raw = r.get()] { raw->run(); });
    return r;
}

Reaper::~Reaper() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    // Each Process kills and reaps its own as it goes.
    watched_.clear();
}

platform::Status Reaper::Add(Process process, std::string name) {
    // The process is ours and not reaped, so its number still names it.
    platform::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, process.Pid(), 0)));
    if (!pidfd.Valid()) return platform::Fail(ErrStart.Wrap(fmt::format("pidfd_open: {}", std::strerror(errno))));
    {
        std::lock_guard lock(mu_);
        watched_.push_back({std::move(process), std::move(name), std::move(pidfd)});
    }
    wake();
    return platform::Ok();
}

std::vector<RunningApp> Reaper::Running() const {
    std::lock_guard lock(mu_);
    std::vector<RunningApp> out;
    for (const Watched& w : watched_) out.push_back({w.Process.Pid(), w.Name});
    return out;
}

bool Reaper::WaitAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return watched_.empty() && reaping_ == 0; });
}

void Reaper::wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_.Get(), &one, sizeof one);  // a full counter still wakes
    (void)ignored;
}

void Reaper::reap(pid_t pid) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(watched_.begin(), watched_.end(),
                           [pid](const Watched& w) { return w.Process.Pid() == pid; });
    if (it == watched_.end()) return;
    Watched gone = std::move(*it);
    watched_.erase(it);
    reaping_++;
    lock.unlock();
    // Its descriptor is readable: the process has ended and waits at once.
    auto status = gone.Process.Wait();
    if (ended_ && status) ended_({gone.Process.Pid(), gone.Name, *status});
    lock.lock();
    reaping_--;
    changed_.notify_all();
}

void Reaper::run() {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;  // pids[i] owns fds[i + 1]
    for (;;) {
        fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
        pids.clear();
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            for (const Watched& w : watched_) {
                fds.push_back({w.Pidfd.Get(), POLLIN, 0});
                pids.push_back(w.Process.Pid());
            }
        }
        // With a bounded number of apps and descriptors of our own, only a
        // signal (EINTR) or a moment without memory can fail the wait.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            uint64_t count;
            ssize_t ignored = read(wake_.Get(), &count, sizeof count);
            (void)ignored;
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents != 0) reap(pids[i - 1]);
        }
    }
}

}  // namespace host::spawn
