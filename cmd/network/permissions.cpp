#include "cmd/network/permissions.h"

#include <array>

#include <fmt/format.h>

#include "cmd/network/settings.h"
#include "manifest/permissions.h"
#include "manifest/reason.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"

namespace network::service {

namespace {

// A new question registered under the service lock, or none when nobody can
// answer any more.
std::optional<std::pair<uint32_t, std::shared_ptr<platform::Queue<bool>>>> newQuestion(Service& s) {
    std::lock_guard lock(s.Mu);
    if (s.AnswersGone) return std::nullopt;
    uint32_t id = ++s.NextAsk;
    auto q = std::make_shared<platform::Queue<bool>>(1);
    s.Asking[id] = q;
    return std::pair{id, q};
}

void forget(Service& s, uint32_t id) {
    std::lock_guard lock(s.Mu);
    s.Asking.erase(id);
}

// Asks the user; nullopt when no answer can come.
std::optional<bool> ask(Service& s, const manifest::Manifest& m, std::string_view reason) {
    auto question = newQuestion(s);
    if (!question) return std::nullopt;
    auto [id, answer] = *question;
    ToCompositor msg{.Ask = Question{.ID = id, .App = m.Title, .Why = manifest::CleanReason(reason)}};
    if (!zem::WriteMsgWait(s.Status, platform::json::Marshal(msg), {})) {
        forget(s, id);
        return std::nullopt;
    }
    return answer->Pop();  // nullopt once the answers task has ended
}

}  // namespace

std::shared_ptr<std::mutex> gate(Service& s, const std::string& app) {
    std::lock_guard lock(s.Mu);
    auto& g = s.Gates[app];
    if (!g) g = std::make_shared<std::mutex>();
    return g;
}

bool allowed(Service& s, const manifest::Manifest& m, std::string_view reason) {
    if (!m.Declares("network")) return false;
    if (manifest::IsService(m.Name)) return true;
    auto g = gate(s, m.Name);
    std::lock_guard decided(*g);
    {
        std::lock_guard lock(s.Mu);
        if (auto it = s.Settings.Apps.find(m.Name); it != s.Settings.Apps.end()) return it->second;
        if (s.Status == zem::noHandle) return true;
    }
    auto answer = ask(s, m, reason);
    if (!answer) return false;  // nobody could answer: refused, and nothing remembered
    {
        std::lock_guard lock(s.Mu);
        s.Settings.Apps[m.Name] = *answer;
    }
    if (auto kept = save(s); !kept) fmt::print(stderr, "network: keeping {}'s answer: {}\n", m.Name, kept.error());
    return *answer;
}

void answers(Service& s) {
    std::array<uint8_t, 1024> buf;
    for (;;) {
        auto got = zem::ReadMsgWait(s.Status, buf, {});
        if (!got) {
            // An oversized message was dropped whole; the channel still works.
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;
        }
        auto a = platform::json::Unmarshal<Answer>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        if (!a) continue;
        std::shared_ptr<platform::Queue<bool>> waiting;
        {
            std::lock_guard lock(s.Mu);
            auto it = s.Asking.find(a->ID);
            if (it == s.Asking.end()) continue;
            waiting = std::move(it->second);
            s.Asking.erase(it);
        }
        waiting->TryPush(a->Allow);
    }
    // Nobody answers any more: every waiting question ends as a refusal.
    std::lock_guard lock(s.Mu);
    s.AnswersGone = true;
    for (auto& [id, waiting] : s.Asking) waiting->Close();
    s.Asking.clear();
}

}  // namespace network::service
