// The compositor's network half: the indicator line for each status report
// of the network service, and the answers to its questions by a policy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "sdk/network/protocol.h"

namespace host::compositor {

// "network: eth0 up 10.0.2.15/24 via 10.0.2.2, wlan0 off"; "network: no
// interface" for an empty report.
std::string Indicator(const network::Status& st);

// How questions are answered; Leave shows them and answers nothing (they
// stay open until the service's channel goes).
enum class AnswerPolicy { Allow, Deny, Ask, Leave };
platform::Result<AnswerPolicy> ParseAnswerPolicy(std::string_view text);

// The prompt for a question: "Web wants to use the network (to fetch
// pages). Allow? [y/N] ".
std::string Prompt(const network::Question& q);

// Whether a line typed at the prompt allows: "y" or "yes" in any case.
bool Allows(std::string_view line);

// Shows the prompt on standard output and reads a line from standard input.
std::optional<std::string> TerminalLine(const std::string& prompt);

struct NetworkOptions {
    AnswerPolicy policy = AnswerPolicy::Ask;
    // With Ask: the user's line after the prompt, or nothing when there is
    // no more input (a refusal).
    std::function<std::optional<std::string>(const std::string& prompt)> readLine;
    // Called with every status report.
    std::function<void(const network::Status&)> onStatus;
    bool print = true;  // indicator lines and answers to standard output
};

// Reads the status channel until it fails: shows each report's indicator
// line and answers each question by the policy.
void ServeNetwork(uint32_t status, NetworkOptions o);

}  // namespace host::compositor
