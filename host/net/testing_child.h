// A program run for a test with its standard input given in advance and its
// standard output and error collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace host::net::testing {

class Child {
public:
    // Starts `argv` with `input` on its standard input (closed after it) and
    // `env` ("NAME=value") added to the environment.
    Child(const std::vector<std::string>& argv, std::string input, const std::vector<std::string>& env = {});
    ~Child();  // kills it if it still runs

    // Reads its output until standard error holds `text`; false when it ended
    // or `limit` passed first.
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit);
    // Reads all its output and waits for its end: the exit status, or 128
    // plus the signal.
    int Finish();

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

private:
    // Reads what is ready (waiting up to `limit`); false once both outputs ended.
    bool pump(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::thread feeder_;  // writes the input; ends when the child has read it or gone
};

// Runs `argv` to its end.
struct Ran {
    int Status;
    std::string Out, Err;
};
Ran Execute(const std::vector<std::string>& argv, std::string input = "", const std::vector<std::string>& env = {});

}  // namespace host::net::testing
