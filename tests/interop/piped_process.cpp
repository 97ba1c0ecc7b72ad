/*
 * Runs a child program over three pipes and a pidfd, so that waiting for its output and for its
 * end both become a poll with a deadline. Start forks the child and keeps the parent's pipe ends.
 * The output waits and Finish read through pump, which drains both outputs whichever one is
 * awaited, so that a child filling the other pipe does not stall. Text gathers in out_ and err_
 * and is not consumed, so a wait can match what came earlier. Finish reaps the child and sets pid_
 * to -1, which tells the destructor that nothing is left to end.
 */
#include "tests/interop/piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace interop {
namespace {

using namespace std::chrono_literals;

// Reads errno, so call it straight after the failed call, before anything else can change it.
platform::Error sysError(std::string_view what) {
    return platform::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Milliseconds left until the deadline, for poll: 0 once it has passed.
int msLeft(PipedProcess::Deadline deadline) {
    // The cast rounds down: with 0.9 ms left the result is 0, and poll only checks without
    // waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for the process behind the pidfd to end; true when it has.
bool endsBy(int pidfd, PipedProcess::Deadline deadline) {
    // A signal restarts the poll with the time left worked out anew, so interruptions do not
    // lengthen the wait.
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A pidfd turns readable when its process ends, but the process still has to be reaped. A
        // poll error counts as not ended, like a time-out.
        return n == 1;
    }
}

}  // namespace

platform::Result<std::unique_ptr<PipedProcess>> PipedProcess::Start(const std::vector<std::string>& argv,
                                                                   const std::vector<std::string>& env) {
    if (argv.empty()) return platform::Fail(platform::Error::New("interop: no program to start"));
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return platform::Fail(sysError("pipe"));
    // Each pair gets its owners at once, so a later failure closes it. The close-on-exec flag is
    // not copied by dup2: without it the child would keep the write end of its own input and never
    // read the end of it.
    platform::Fd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return platform::Fail(sysError("pipe"));
    platform::Fd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return platform::Fail(sysError("pipe"));
    platform::Fd errRead(err[0]), errWrite(err[1]);

    // Everything the child needs is built before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    // These arrays point into argv and envText, so neither may change until the exec.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return platform::Fail(sysError("fork"));
    // A failed exec does not fail Start; it shows as exit status 127 from Finish. _exit keeps the
    // child from flushing stdio buffers copied from the parent.
    if (pid == 0) {
        ::dup2(inRead.Get(), 0);
        ::dup2(outWrite.Get(), 1);
        ::dup2(errWrite.Get(), 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    std::unique_ptr<PipedProcess> p(new PipedProcess());
    p->pid_ = pid;
    // The child has not been reaped yet, so its process id cannot have passed to another process.
    p->pidfd_ = platform::Fd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!p->pidfd_.Valid()) return platform::Fail(sysError("pidfd_open"));  // the destructor kills it
    // The child's ends stay in the locals and close on return. Were outWrite or errWrite kept open
    // here, the outputs would never reach their end.
    p->in_ = std::move(inWrite);
    p->outFd_ = std::move(outRead);
    p->errFd_ = std::move(errRead);
    return p;
}

PipedProcess::~PipedProcess() {
    if (pid_ <= 0) return;
    // Signals go through the pidfd, so a reused process id is never hit.
    auto signal = [&](int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0); };
    if (pidfd_.Valid()) {
        signal(SIGTERM);
        if (!endsBy(pidfd_.Get(), In(30s))) signal(SIGKILL);
    } else {
        ::kill(pid_, SIGKILL);
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void PipedProcess::Signal(int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0); }

platform::Status PipedProcess::Write(const std::string& text) {
    if (!in_.Valid()) return platform::Fail(platform::Error::New("interop: the input is closed"));
    // One write may take only part of the text: after 4096 of 10000 bytes, the next starts at 4096
    // and offers 5904.
    for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(in_.Get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Fail(sysError("writing to the program"));
        at += size_t(n);
    }
    return platform::Ok();
}

void PipedProcess::CloseInput() { in_.Reset(); }

platform::Result<bool> PipedProcess::pump(Deadline deadline) {
    if (!outFd_.Valid() && !errFd_.Valid()) return false;
    pollfd fds[2] = {{outFd_.Get(), POLLIN, 0}, {errFd_.Get(), POLLIN, 0}};  // -1 is skipped by poll
    int ready = ::poll(fds, 2, msLeft(deadline));
    // After an interrupted poll both revents are 0, so the loop reads nothing and the caller
    // simply tries again.
    if (ready < 0 && errno != EINTR) return platform::Fail(sysError("poll"));
    if (ready == 0) return platform::Fail(platform::Error::New("interop: the deadline passed"));
    std::pair<platform::Fd*, std::string*> ends[2] = {{&outFd_, &out_}, {&errFd_, &err_}};
    for (int i = 0; i < 2; i++) {
        // Tests for any event, not just POLLIN: a hang-up with no data left must also lead to the
        // read that finds the end.
        if (!ends[i].first->Valid() || fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = ::read(ends[i].first->Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) ends[i].second->append(buf, size_t(n));
        else ends[i].first->Reset();
    }
    return true;
}

platform::Status PipedProcess::waitFor(const std::string& text, const std::string& in, const platform::Fd& fd,
                                       const char* name, Deadline deadline) {
    // The text is looked for before the end or the deadline is checked, so what has already
    // arrived counts even when the output has closed. `in` and `fd` refer to the members that pump
    // changes.
    while (in.find(text) == std::string::npos) {
        if (!fd.Valid())
            return platform::Fail(platform::Error::New(fmt::format("interop: {} ended without {:?}", name, text)));
        auto more = pump(deadline);
        if (!more) return platform::Fail(more.error().Wrap(fmt::format("waiting for {:?} on {}", text, name)));
    }
    return platform::Ok();
}

platform::Status PipedProcess::WaitForOutput(const std::string& text, Deadline deadline) {
    return waitFor(text, out_, outFd_, "standard output", deadline);
}

platform::Status PipedProcess::WaitForError(const std::string& text, Deadline deadline) {
    return waitFor(text, err_, errFd_, "standard error", deadline);
}

platform::Result<int> PipedProcess::Finish(Deadline deadline) {
    if (pid_ <= 0) return platform::Fail(platform::Error::New("interop: the process was already waited for"));
    // Both outputs must end first, so a descendant that still holds one keeps Finish waiting after
    // the process itself is gone. On failure pid_ stays set for the destructor.
    while (TRY(pump(deadline))) {
    }
    if (!endsBy(pidfd_.Get(), deadline))
        return platform::Fail(platform::Error::New("interop: the process did not end by the deadline"));
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0) {
        if (errno != EINTR) return platform::Fail(sysError("wait4"));
    }
    // Once reaped, the id may be reused, so it is forgotten here.
    pid_ = -1;
    cpuSeconds_ = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A process killed by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace interop
