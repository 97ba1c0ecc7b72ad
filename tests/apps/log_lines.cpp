/*
 * Turns the bytes a program writes to a pipe into lines that a test can wait for. A reader thread
 * splits them and appends to a list under a mutex, then wakes the waiters, which check the same
 * list. The pipe ends only when no write end is open, so a caller waiting for the end must first
 * close the one held here.
 */
#include "tests/apps/log_lines.h"

#include <fcntl.h>
#include <unistd.h>

namespace apps::testing {

LogLines::LogLines() {
    int fds[2];
    // Close-on-exec, since a write end leaked into another child would delay the pipe's end.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        read_.Reset(fds[0]);
        write_.Reset(fds[1]);
    }
    reader_ = std::thread([this] { collect(); });
}

LogLines::~LogLines() {
    write_.Reset();
    // The program's copies of the write end are gone once it ended: the
    // reader sees the end of the pipe.
    if (reader_.joinable()) reader_.join();
}

void LogLines::collect() {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(read_.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A line may span reads: "ab\ncd" then "e\n" gives "ab" and "cde".
        partial.append(buf, size_t(n));
        std::lock_guard lock(mu_);
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            lines_.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    // An unterminated last line becomes visible only here, before ended_ is set.
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    changed_.notify_all();
}

bool LogLines::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Kept across wakeups, so each line is searched once.
    size_t seen = 0;
    return changed_.wait_for(lock, limit, [&] {
        for (; seen < lines_.size(); seen++)
            if (lines_[seen].find(text) != std::string::npos) return true;
        // The end also stops the wait, so matching then decides the result, still under the lock.
        return ended_;
    }) && !matching(text).empty();
}

bool LogLines::WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::vector<std::string> LogLines::Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogLines::Matching(const std::string& text) const {
    std::lock_guard lock(mu_);
    return matching(text);
}

std::vector<std::string> LogLines::matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace apps::testing
