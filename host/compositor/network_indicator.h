// The compositor's network half: the indicator line for each status report
// of the network service, and the answers to its questions by a policy.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/network/protocol.h"

namespace host::compositor {

// "network: eth0 up 10.0.2.15/24 via 10.0.2.2, wlan0 off"; "network: no
// interface" for an empty report.
std::string Indicator(const network::Status& st);

// How questions are answered; Leave shows them and answers nothing (they
// stay open until answered through OpenQuestions or the service's channel
// goes).
enum class AnswerPolicy { Allow, Deny, Ask, Leave };
platform::Result<AnswerPolicy> ParseAnswerPolicy(std::string_view text);

// The prompt for a question: "Web wants to use the network (to fetch
// pages). Allow? [y/N] ".
std::string Prompt(const network::Question& q);

// Whether a line typed at the prompt allows: "y" or "yes" in any case.
bool Allows(std::string_view line);

// Shows the prompt on standard output and reads a line from standard input.
std::optional<std::string> TerminalLine(const std::string& prompt);

// Questions nobody has answered yet: asked where no person saw them (no
// terminal, or its input ended) or left open by the policy. Each stays open
// until someone answers it here (the control socket's "answer") or the
// status channel goes; none is ever answered on a guess.
class OpenQuestions {
public:
    void Add(network::Question q);
    // Sends the answer to question `id` and closes it; an error when no
    // such question is open.
    platform::Status Answer(uint32_t id, bool allow);
    std::vector<network::Question> List() const;
    // Waits until question `id` is open, or `deadline`; true when it is.
    bool WaitOpen(uint32_t id, platform::MonoTime deadline) const;
    // Calls `watch` (without the lock) whenever a question opens or closes,
    // until replaced; nullptr stops it.
    void Watch(std::function<void()> watch);

private:
    friend void ServeNetwork(uint32_t status, struct NetworkOptions o);
    void changed();

    std::mutex watchMu_;
    std::function<void()> watch_;  // guarded by watchMu_
    mutable std::mutex mu_;
    mutable std::condition_variable added_;
    uint32_t status_ = 0;  // the channel answers go to; 0 once it is gone
    std::vector<network::Question> open_;
};

struct NetworkOptions {
    using LineReader = std::function<std::optional<std::string>(const std::string& prompt)>;
    AnswerPolicy Policy = AnswerPolicy::Ask;
    // With Ask: the user's line after the prompt, or nothing when no one
    // can answer (no more input): the question stays open then.
    LineReader ReadLine;
    // Where questions left open are kept; none: they are only shown.
    std::shared_ptr<OpenQuestions> Open;
    // The command that answers them, as shown to people.
    std::string AnswerCommand = "./zem ui";
    // Called with every status report.
    std::function<void(const network::Status&)> OnStatus;
    bool Print = true;  // indicator lines and answers to standard output
};

// Reads the status channel until it fails: shows each report's indicator
// line and answers each question by the policy.
void ServeNetwork(uint32_t status, NetworkOptions o);

}  // namespace host::compositor
