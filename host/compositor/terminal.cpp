#include "host/compositor/terminal.h"

#include <unistd.h>

namespace host::compositor {

Terminal& Terminal::Process() {
    static Terminal t(stdout, ::isatty(STDOUT_FILENO) == 1);
    return t;
}

void Terminal::Line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(mu_);
    if (asking_) {
        // Off the prompt's line: wiped where the terminal can, ended where
        // it cannot.
        std::fputs(erases_ ? "\r\x1b[K" : "\n", prompts_);
        std::fflush(prompts_);
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (asking_) {
        std::fputs(asking_->c_str(), prompts_);
        std::fflush(prompts_);
    }
}

std::optional<std::string> Terminal::Ask(const std::string& prompt, const LineReader& read) {
    {
        std::lock_guard lock(mu_);
        asking_ = prompt;
        std::fputs(prompt.c_str(), prompts_);
        std::fflush(prompts_);
        asked_.notify_all();
    }
    // Read without the lock: log lines keep coming meanwhile.
    std::optional<std::string> answer = read();
    std::lock_guard lock(mu_);
    asking_.reset();
    // Input that ended left the prompt's line open.
    if (!answer) {
        std::fputc('\n', prompts_);
        std::fflush(prompts_);
    }
    return answer;
}

bool Terminal::WaitAsking(platform::MonoTime deadline) {
    std::unique_lock lock(mu_);
    return asked_.wait_until(lock, deadline, [&] { return asking_.has_value(); });
}

}  // namespace host::compositor
