// A program a test runs and talks to while it runs: its standard input stays
// open until the test closes it, its standard output and error are collected,
// and every wait has a deadline. A process still running when the object goes
// is asked to end (SIGTERM, so that a program that started others ends them),
// then killed when it has not ended within 30 seconds (longer than a booting
// system takes to give up waiting for its lease).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace interop {

class PipedProcess {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Starts `argv` (argv[0] looked up in PATH) with `env` ("NAME=value")
    // added to the environment.
    static platform::Result<std::unique_ptr<PipedProcess>> Start(const std::vector<std::string>& argv,
                                                                 const std::vector<std::string>& env = {});
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // Writes all of `text` to its standard input.
    platform::Status Write(const std::string& text);
    // Closes its standard input: the program reads the end of its input.
    void CloseInput();
    // Sends it a signal (through its process descriptor, never to a reused
    // process id).
    void Signal(int sig);

    // Reads its output until standard output (or error) holds `text`; fails
    // when the program closed that output first or the deadline passed.
    platform::Status WaitForOutput(const std::string& text, Deadline deadline);
    platform::Status WaitForError(const std::string& text, Deadline deadline);

    // Reads all its output and waits for its end: the exit status, or 128
    // plus the signal that ended it. Fails when the deadline passes first
    // (the process is then left to the destructor).
    platform::Result<int> Finish(Deadline deadline);

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }
    // The user and system time of the process and of every descendant it
    // waited for, in seconds; known once Finish has returned.
    double CPUSeconds() const { return cpuSeconds_; }

private:
    PipedProcess() = default;
    // Reads what arrives on either output until the deadline; false when both
    // have ended.
    platform::Result<bool> pump(Deadline deadline);
    platform::Status waitFor(const std::string& text, const std::string& in, const platform::Fd& fd,
                             const char* name, Deadline deadline);

    pid_t pid_ = -1;
    platform::Fd pidfd_, in_, outFd_, errFd_;
    std::string out_, err_;
    double cpuSeconds_ = 0;
};

// A deadline `d` from now.
inline PipedProcess::Deadline In(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

}  // namespace interop
