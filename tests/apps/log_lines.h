// The lines a program writes to a pipe, collected by a task of their own so
// that a test can wait for a line without polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace apps::testing {

class LogLines {
public:
    // Collects from a new pipe; WriteEnd is what the program writes to.
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    int WriteEnd() const { return write_.Get(); }
    // Closes the write end held here (once the program holds its own copy).
    void CloseWriteEnd() { write_.Reset(); }

    // Waits until a line holding `text` arrived (true), or the limit passed
    // or the pipe ended without one (false).
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until the pipe ends (every writer closed it) or the limit passed.
    bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every line so far.
    std::vector<std::string> Lines() const;
    // The lines so far holding `text`.
    std::vector<std::string> Matching(const std::string& text) const;

private:
    void collect();
    std::vector<std::string> matching(const std::string& text) const;  // mu_ held
    platform::Fd read_, write_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace apps::testing
