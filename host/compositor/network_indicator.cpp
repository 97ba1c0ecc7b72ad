#include "host/compositor/network_indicator.h"

#include <array>
#include <memory>
#include <mutex>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/queue.h"
#include "sdk/zem/channel.h"

namespace host::compositor {

std::string Indicator(const network::Status& st) {
    if (st.Interfaces.empty()) return "network: no interface";
    std::string line = "network:";
    for (size_t n = 0; n < st.Interfaces.size(); n++) {
        const auto& i = st.Interfaces[n];
        line += fmt::format("{} {} {}", n ? "," : "", i.Name, i.State);
        if (!i.Addr.empty()) line += " " + i.Addr;
        if (!i.Gateway.empty()) line += " via " + i.Gateway;
    }
    return line;
}

platform::Result<AnswerPolicy> ParseAnswerPolicy(std::string_view text) {
    if (text == "allow") return AnswerPolicy::Allow;
    if (text == "deny") return AnswerPolicy::Deny;
    if (text == "ask") return AnswerPolicy::Ask;
    return platform::Fail(platform::Error::New(fmt::format("--network-answer is allow, deny or ask, not {:?}",
                                                           std::string(text))));
}

std::string Prompt(const network::Question& q) {
    if (q.Why.empty()) return fmt::format("{} wants to use the network. Allow? [y/N] ", q.App);
    return fmt::format("{} wants to use the network ({}). Allow? [y/N] ", q.App, q.Why);
}

bool Allows(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::string lower;
    for (char c : line) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "y" || lower == "yes";
}

std::optional<std::string> TerminalLine(const std::string& prompt) {
    fmt::print("compositor: {}", prompt);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

namespace {

void answer(uint32_t status, const network::Question& q, bool allow, bool print) {
    if (print) fmt::print("compositor: {} {} to use the network\n", allow ? "allowed" : "refused", q.App);
    (void)zem::Write(status, platform::json::Marshal(network::Answer{.ID = q.ID, .Allow = allow}));
}

}  // namespace

void ServeNetwork(uint32_t status, NetworkOptions o) {
    // Questions wait for the user one at a time on a task of their own, so
    // that status reports keep coming while a prompt is open. That task may
    // sit in a prompt when the channel goes; it is left behind then, and
    // writes no answer once this function has returned (the channel may be
    // closed, its number reused).
    struct asking {
        platform::Queue<network::Question> questions{64};
        std::mutex mu;
        bool ended = false;  // guarded by mu
    };
    auto shared = std::make_shared<asking>();
    if (o.policy == AnswerPolicy::Ask) {
        std::thread([shared, status, readLine = o.readLine, print = o.print] {
            while (auto q = shared->questions.Pop()) {
                auto line = readLine ? readLine(Prompt(*q)) : std::nullopt;
                std::lock_guard lock(shared->mu);
                if (shared->ended) return;
                answer(status, *q, line && Allows(*line), print);
            }
        }).detach();
    }
    std::array<uint8_t, 65536> buf;
    for (;;) {
        auto got = zem::ReadMsgWait(status, buf, {});
        if (!got) {
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;
        }
        auto msg = platform::json::Unmarshal<network::ToCompositor>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->bytes));
        if (!msg) {
            if (o.print) fmt::print(stderr, "compositor: network: {}\n", msg.error());
            continue;
        }
        if (msg->Status) {
            if (o.print) fmt::print("compositor: {}\n", Indicator(*msg->Status));
            if (o.onStatus) o.onStatus(*msg->Status);
        }
        if (!msg->Ask) continue;
        switch (o.policy) {
        case AnswerPolicy::Ask: shared->questions.Push(*msg->Ask); break;
        case AnswerPolicy::Leave:
            if (o.print) fmt::print("compositor: {} asks to use the network; left unanswered\n", msg->Ask->App);
            break;
        default: answer(status, *msg->Ask, o.policy == AnswerPolicy::Allow, o.print);
        }
    }
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->questions.Close();
}

}  // namespace host::compositor
