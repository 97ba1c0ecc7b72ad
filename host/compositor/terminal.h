// The compositor's terminal: its log lines and the one question that may
// wait there for a line of answer. A log line that comes while a question
// waits would otherwise land after the prompt, on its line, and push the
// question out of sight: it goes above the question instead, and the
// question is asked again below it.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace host::compositor {

class Terminal {
public:
    using LineReader = std::function<std::optional<std::string>()>;

    // Prompts go to `prompts`; `erases` says whether it is a terminal whose
    // prompt line can be wiped and written over (otherwise the prompt's line
    // is ended before the log line).
    Terminal(std::FILE* prompts, bool erases) : prompts_(prompts), erases_(erases) {}
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The process's own, on standard output.
    static Terminal& Process();

    // Writes `line` and its newline to `stream`, above the question that
    // waits, if any.
    void Line(std::FILE* stream, std::string_view line);
    // Shows `prompt`, then reads the answer with `read` (which may wait);
    // nothing when the input ended.
    std::optional<std::string> Ask(const std::string& prompt, const LineReader& read);
    // Waits until a question waits, or `deadline`; true when one does.
    bool WaitAsking(platform::MonoTime deadline);

private:
    std::FILE* prompts_;
    bool erases_;
    std::mutex mu_;
    std::condition_variable asked_;
    std::optional<std::string> asking_;  // the prompt shown, while its answer is read
};

}  // namespace host::compositor
