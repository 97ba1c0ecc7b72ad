/*
 * Serves the network service's status channel. ServeNetwork decodes each message, shows and passes
 * on a status report, and settles a question by the policy. Under Ask, questions go through a
 * queue to a detached thread that prompts and writes the answer. Under Leave, or when the prompt
 * yields no line, they go to OpenQuestions, whose Answer later writes to the same channel. One
 * mutex orders the prompt thread's answers against the end of the channel; the one in
 * OpenQuestions guards the channel number together with the open list.
 */
#include "host/compositor/network_indicator.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "host/compositor/terminal.h"
#include "platform/json.h"
#include "platform/queue.h"
#include "sdk/zem/channel.h"

namespace host::compositor {

std::string Indicator(const network::Status& st) {
    if (st.Interfaces.empty()) return "network: no interface";
    std::string line = "network:";
    for (size_t n = 0; n < st.Interfaces.size(); n++) {
        const auto& i = st.Interfaces[n];
        // The separating space comes from the format, so only later interfaces add a comma:
        // "network:" grows by " eth0 up", then by ", wlan0 off".
        line += fmt::format("{} {} {}", n ? "," : "", i.Name, i.State);
        if (!i.Addr.empty()) line += " " + i.Addr;
        if (!i.Gateway.empty()) line += " via " + i.Gateway;
    }
    return line;
}

// The match is exact, so "Allow" is an error. Leave has no spelling here and can only be set in
// code.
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
    // An empty line ends up as a refusal, as the prompt's capital N promises; " YES \n" is trimmed
    // and lowered to "yes".
    std::string lower;
    for (char c : line) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "y" || lower == "yes";
}

std::optional<std::string> TerminalLine(const std::string& prompt) {
    return Terminal::Process().Ask("compositor: " + prompt, []() -> std::optional<std::string> {
        std::string line;
        // The end of input gives no value, which callers must keep apart from an empty line: the
        // first leaves the question open, the second refuses it.
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    });
}

namespace {

void answer(uint32_t status, const network::Question& q, bool allow, bool print) {
    if (print)
        Terminal::Process().Line(stdout, fmt::format("compositor: {} {} to use the network", allow ? "allowed" : "refused", q.App));
    (void)zem::Write(status, platform::json::Marshal(network::Answer{.ID = q.ID, .Allow = allow}));
}

}  // namespace

void OpenQuestions::Add(network::Question q) {
    {
        // The lock's scope ends before changed(), so that a watcher may call List, which takes the
        // same non-recursive mutex.
        std::lock_guard lock(mu_);
        open_.push_back(std::move(q));
        added_.notify_all();
    }
    changed();
}

void OpenQuestions::Watch(std::function<void()> watch) {
    std::lock_guard lock(watchMu_);
    watch_ = std::move(watch);
}

// The callback is copied under the lock and run outside it, so it may itself call Watch. A copy
// already taken can still run just after Watch has replaced it, so what it captures must allow for
// that.
void OpenQuestions::changed() {
    std::function<void()> watch;
    {
        std::lock_guard lock(watchMu_);
        watch = watch_;
    }
    if (watch) watch();
}

bool OpenQuestions::WaitOpen(uint32_t id, platform::MonoTime deadline) const {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a question that is already open returns at
    // once.
    return added_.wait_until(lock, deadline, [&] {
        return std::any_of(open_.begin(), open_.end(), [&](const network::Question& q) { return q.ID == id; });
    });
}

platform::Status OpenQuestions::Answer(uint32_t id, bool allow) {
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(open_.begin(), open_.end(), [&](const network::Question& q) { return q.ID == id; });
        // A question never asked, one already answered and a channel that has gone (status_ is 0)
        // all give this same error.
        if (it == open_.end() || status_ == 0)
            return platform::Fail(platform::Error::New(fmt::format("compositor: no open question {}", id)));
        // The write comes before the erase, so a failed write leaves the question open. Holding
        // mu_ across both keeps two callers from answering the same question, and keeps
        // ServeNetwork from retiring the channel in between.
        TRY(zem::Write(status_, platform::json::Marshal(network::Answer{.ID = id, .Allow = allow})));
        open_.erase(it);
    }
    changed();
    return platform::Ok();
}

std::vector<network::Question> OpenQuestions::List() const {
    std::lock_guard lock(mu_);
    return open_;
}

namespace {

// Keeps a question nobody answered open, and says how to answer it.
void leaveOpen(const NetworkOptions& o, const network::Question& q) {
    // The question is listed before the hint is printed, so the command shown already finds it.
    if (o.Open) o.Open->Add(q);
    if (!o.Print) return;
    std::string why = q.Why.empty() ? "" : fmt::format(" ({})", q.Why);
    if (o.Open)
        Terminal::Process().Line(stderr, fmt::format("compositor: {} asks to use the network{}; answer with: {} answer {} allow|deny",
                                                     q.App, why, o.AnswerCommand, q.ID));
    else
        Terminal::Process().Line(stderr, fmt::format("compositor: {} asks to use the network{}; left unanswered", q.App, why));
}

}  // namespace

void ServeNetwork(uint32_t status, NetworkOptions o) {
    // Questions wait for the user one at a time on a task of their own, so
    // that status reports keep coming while a prompt is open. That task may
    // sit in a prompt when the channel goes; it is left behind then, and
    // writes no answer once this function has returned (the channel may be
    // closed, its number reused).
    struct Asking {
        platform::Queue<network::Question> Questions{64};
        std::mutex Mu;
        bool Ended = false;  // guarded by mu_
    };
    // This must precede the read loop: Answer refuses every question while status_ is 0.
    if (o.Open) {
        std::lock_guard lock(o.Open->mu_);
        o.Open->status_ = status;
    }
    // Shared ownership, because the detached thread can outlive this call; it holds its own copy
    // of the options for the same reason.
    auto shared = std::make_shared<Asking>();
    if (o.Policy == AnswerPolicy::Ask) {
        std::thread([shared, status, o] {
            while (auto q = shared->Questions.Pop()) {
                // The prompt runs without Mu, so the end of the channel never has to wait for a
                // person to type.
                auto line = o.ReadLine ? o.ReadLine(Prompt(*q)) : std::nullopt;
                // Held from the check of Ended through the write, so this function cannot return,
                // and its caller close the channel, in the middle of an answer.
                std::lock_guard lock(shared->Mu);
                if (shared->Ended) return;
                // No line: nobody saw the question, so nobody answered it.
                if (!line) leaveOpen(o, *q);
                else answer(status, *q, Allows(*line), o.Print);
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
        // Only the bytes just received are parsed; the rest of the buffer may hold an earlier,
        // longer message.
        auto msg = platform::json::Unmarshal<network::ToCompositor>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        if (!msg) {
            if (o.Print) Terminal::Process().Line(stderr, fmt::format("compositor: network: {}", msg.error()));
            continue;
        }
        if (msg->Status) {
            if (o.Print) Terminal::Process().Line(stdout, "compositor: " + Indicator(*msg->Status));
            if (o.OnStatus) o.OnStatus(*msg->Status);
        }
        // One message may carry a report, a question or both, so the report above does not end its
        // handling.
        if (!msg->Ask) continue;
        switch (o.Policy) {
        case AnswerPolicy::Ask: shared->Questions.Push(*msg->Ask); break;
        case AnswerPolicy::Leave: leaveOpen(o, *msg->Ask); break;
        default: answer(status, *msg->Ask, o.Policy == AnswerPolicy::Allow, o.Print);
        }
    }
    // Waits for an answer being written to finish. Mu is taken before the mutex in OpenQuestions,
    // the same order as when the prompt thread calls leaveOpen.
    std::lock_guard lock(shared->Mu);
    shared->Ended = true;
    shared->Questions.Close();
    if (o.Open) {
        std::lock_guard openLock(o.Open->mu_);
        o.Open->status_ = 0;
        o.Open->open_.clear();
    }
    // Called after openLock is released, so a watcher can list the questions and find none.
    if (o.Open) o.Open->changed();
}

}  // namespace host::compositor
