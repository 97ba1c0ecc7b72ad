/*
 * Runs a program with three pipes for its standard streams. A thread feeds the input while the
 * caller's thread gathers both outputs through pump, which WaitForError and Finish call in a loop.
 * Out and Err are complete only after Finish, which also reaps the process; a Child destroyed
 * before that kills it.
 */
#include "host/net/testing_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace host::net::testing {

Child::Child(const std::vector<std::string>& argv, std::string input, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    // The strings and pointer lists are built before the fork, so the child has only to move
    // descriptors and exec.
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // The input goes in from a task of its own, so a child that writes a lot
    // before it reads never deadlocks with us.
    feeder_ = std::thread([fd = in[1], input = std::move(input)] {
        ::signal(SIGPIPE, SIG_IGN);
        // A write may take only part of the input, so `at` marks where to resume. With SIGPIPE
        // ignored, a child that has gone makes the write fail and ends the loop.
        size_t at = 0;
        while (at < input.size()) {
            ssize_t n = ::write(fd, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        ::close(fd);
    });
}

Child::~Child() {
    // The kill precedes the join: a feeder stuck on a full pipe gets free once the child's reading
    // end closes.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (feeder_.joinable()) feeder_.join();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool Child::pump(std::chrono::milliseconds limit) {
    // poll skips negative descriptors, so an output that has ended needs no special case.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    // A timeout returns true, because the outputs have not ended; WaitForError tracks the deadline
    // itself.
    if (::poll(fds, 2, int(limit.count())) <= 0) return true;
    std::pair<int*, std::string*> ends[2] = {{&outFd_, &out_}, {&errFd_, &err_}};
    for (int i = 0; i < 2; i++) {
        // Any event counts, a hang-up included: the read then returns 0 and closes that output.
        if (*ends[i].first < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = ::read(*ends[i].first, buf, sizeof buf);
        if (n > 0) {
            ends[i].second->append(buf, size_t(n));
        } else {
            ::close(*ends[i].first);
            *ends[i].first = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

bool Child::WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
        // Recomputed each round, so steady output cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(left)) return err_.find(text) != std::string::npos;
    }
    return true;
}

int Child::Finish() {
    // -1 makes poll wait without a limit.
    while (pump(std::chrono::milliseconds(-1))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that the system may have reused.
    pid_ = -1;
    if (feeder_.joinable()) feeder_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Ran Execute(const std::vector<std::string>& argv, std::string input, const std::vector<std::string>& env) {
    Child c(argv, std::move(input), env);
    int status = c.Finish();
    return Ran{status, c.Out(), c.Err()};
}

}  // namespace host::net::testing
