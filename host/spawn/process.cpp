/*
 * Owns one child process and its pidfd, and sees that the child is reaped once. A set status_
 * means Wait has already reaped it: Wait then repeats the saved status, while Kill and release
 * leave the pid alone, since the system may have given it to another process.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/spawn/spawn.h"

namespace host::spawn {

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_) {
    // Cleared so that the moved-from object's destructor neither kills the child nor closes the
    // descriptor.
    other.pid_ = -1;
    other.pidfd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, or its pid would be lost with nobody to reap it.
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        status_ = other.status_;
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
}

platform::Result<int> Process::Wait(std::optional<std::chrono::milliseconds> limit) {
    if (status_) return *status_;
    if (pid_ <= 0) return platform::Fail(ErrNoProgram);
    if (limit) {
        // The pidfd turns readable when the process ends.
        pollfd p{pidfd_, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, static_cast<int>(limit->count()));
        } while (n < 0 && errno == EINTR);
        // A timeout leaves the child running and status_ unset, so Wait may be called again.
        if (n == 0) return platform::Fail(ErrTimedOut);
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return platform::Fail(ErrStart.Wrap(fmt::format("waiting: {}", std::strerror(errno))));
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
}

platform::Status Process::Kill(int signal) {
    if (status_ || pid_ <= 0) return platform::Ok();  // nothing left to signal
    // Until it is reaped the process id cannot pass to another process.
    if (kill(pid_, signal) != 0) {
        return platform::Fail(ErrStart.Wrap(fmt::format("kill: {}", std::strerror(errno))));
    }
    return platform::Ok();
}

}  // namespace host::spawn
