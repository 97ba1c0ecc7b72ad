#include "host/up/launcher.h"

#include <sys/socket.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "host/launcher/note.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/error.h"

namespace host::up {
namespace {

// A registry message holds every installed app's manifest, icons included.
constexpr size_t registryMessageSize = 4 << 20;
// The largest launch request the service reads.
constexpr size_t launchRequestSize = 4096;

struct LaunchRequest {
    std::string App;
    std::vector<std::string> Args;
};

}  // namespace
}  // namespace host::up

template <>
struct platform::json::Fields<host::up::LaunchRequest> {
    using L = host::up::LaunchRequest;
    static constexpr auto list = std::make_tuple(Field("app", &L::App), Field("args", &L::Args, omitEmpty));
};

namespace host::up {

const platform::Error ErrNoAnswer = platform::Error::New("launch: no sign of the app starting");

Launcher::Launcher(zem::OwnedHandle launch) : launch_(std::move(launch)) {
    reader_ = std::thread([this] { readRegistry(); });
}

Launcher::~Launcher() {
    // Shutting the channels down ends the readers' and the sender's waits.
    ::shutdown(static_cast<int>(launch_.Get()), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(frontMu_);
        frontClosing_ = true;
        if (front_) ::shutdown(static_cast<int>(front_.Get()), SHUT_RDWR);
    }
    frontChanged_.notify_all();
    if (frontReader_.joinable()) frontReader_.join();
    if (frontSender_.joinable()) frontSender_.join();
}

platform::Status Launcher::Front(zem::OwnedHandle front) {
    std::lock_guard lock(frontMu_);
    if (front_) return platform::Fail(platform::Error::New("the launch channel has a front already"));
    front_ = std::move(front);
    frontPending_ = !lastRegistry_.empty();
    frontReader_ = std::thread([this] { readFront(); });
    frontSender_ = std::thread([this] { sendFront(); });
    return platform::Ok();
}

void Launcher::toFront(std::string_view message) {
    {
        std::lock_guard lock(frontMu_);
        lastRegistry_ = message;
        frontPending_ = true;
    }
    frontChanged_.notify_all();
}

void Launcher::sendFront() {
    const zem::Channel front = front_.Get();
    for (;;) {
        std::string message;
        {
            std::unique_lock lock(frontMu_);
            frontChanged_.wait(lock, [&] { return frontClosing_ || frontPending_ || !frontNotes_.empty(); });
            if (frontClosing_) return;
            // The registry first: a note may name an app it brought.
            if (frontPending_) {
                message = lastRegistry_;
                frontPending_ = false;
            } else {
                message = std::move(frontNotes_.front());
                frontNotes_.pop_front();
            }
        }
        // Waits on this task of its own: a launcher program that stopped
        // reading holds up neither this reader nor the service. Messages
        // that came meanwhile are skipped for the last one: each is the
        // whole registry.
        if (auto st = zem::WriteMsgWait(front, message, {}); !st) {
            fmt::print(stderr, "zem: the registry for the launcher: {}\n", st.error());
            return;
        }
    }
}

void Launcher::readFront() {
    // Read while it is set: front_ is only ever set once.
    const zem::Channel front = front_.Get();
    std::array<uint8_t, launchRequestSize> buf;
    for (;;) {
        auto got = zem::ReadMsgWait(front, buf, {});
        if (!got && got.error().Is(zem::ErrBufferTooSmall)) continue;
        if (!got) return;
        // Passed on as this side writes requests, never as bytes it was given.
        auto request = platform::json::Unmarshal<LaunchRequest>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        if (!request) {
            fmt::print(stderr, "zem: the launcher's request: {}\n", request.error());
            continue;
        }
        if (auto sent = zem::WriteMsgWait(launch_.Get(), platform::json::Marshal(*request), {}); !sent) return;
    }
}

void Launcher::readRegistry() {
    std::vector<uint8_t> buf(registryMessageSize);
    for (;;) {
        auto got = zem::ReadMsgWait(launch_.Get(), buf, {});
        if (!got) {
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;
        }
        auto manifests = platform::json::Unmarshal<std::vector<manifest::Manifest>>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        if (!manifests) {
            fmt::print(stderr, "zem: the app registry: {}\n", manifests.error());
            continue;
        }
        {
            std::lock_guard lock(mu_);
            registry_ = std::move(*manifests);
            changed_.notify_all();
        }
        // After the registry here: what the launcher shows, Registry gives.
        toFront(std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
}

platform::Result<std::vector<manifest::Manifest>> Launcher::Registry(platform::MonoTime deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return registry_.has_value() || closed_; });
    if (!registry_) return platform::Fail(platform::Error::New("the application service sent no registry"));
    return *registry_;
}

platform::Result<pid_t> Launcher::Launch(std::string_view app, const std::vector<std::string>& args,
                                         platform::MonoTime deadline) {
    auto outcome = std::make_shared<Outcome>();
    const std::string name(app);
    {
        std::lock_guard lock(mu_);
        waiting_[name].push_back(outcome);
    }
    const auto forget = [&] {
        auto& queue = waiting_[name];
        std::erase(queue, outcome);
        if (queue.empty()) waiting_.erase(name);
    };
    if (auto sent = zem::WriteMsgWait(launch_.Get(), platform::json::Marshal(LaunchRequest{name, args}), {}); !sent) {
        std::lock_guard lock(mu_);
        forget();
        return platform::Fail(sent.error().Wrap("launch channel"));
    }
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return outcome->Result.has_value(); })) {
        forget();
        return platform::Fail(ErrNoAnswer);
    }
    return *outcome->Result;
}

void Launcher::settle(const std::string& app, platform::Result<pid_t> result) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(app);
    if (it == waiting_.end()) return;  // a start nobody here waits for
    it->second.front()->Result = std::move(result);
    it->second.pop_front();
    if (it->second.empty()) waiting_.erase(it);
    changed_.notify_all();
}

void Launcher::Started(const std::string& app, pid_t pid) { settle(app, pid); }

void Launcher::ServiceLine(std::string_view line) {
    constexpr std::string_view prefix = "apps: starting ";
    if (!line.starts_with(prefix)) return;
    line.remove_prefix(prefix.size());
    // An app's name may hold ": " itself: the line is matched against the
    // names being waited for, longest first.
    std::string app;
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, queue] : waiting_)
            if (name.size() > app.size() && line.starts_with(name + ": ")) app = name;
    }
    if (!app.empty()) {
        settle(app, platform::Fail(platform::Error::New(std::string(line.substr(app.size() + 2)))));
        return;
    }
    // Nobody here waits for it: the launcher program asked, and is told.
    {
        std::lock_guard lock(mu_);
        if (registry_)
            for (const auto& m : *registry_)
                if (m.Name.size() > app.size() && line.starts_with(m.Name + ": ")) app = m.Name;
    }
    if (app.empty()) return;
    {
        std::lock_guard lock(frontMu_);
        if (!front_) return;
        frontNotes_.push_back(platform::json::Marshal(launcher::LaunchNote{app, std::string(line.substr(app.size() + 2))}));
    }
    frontChanged_.notify_all();
}

}  // namespace host::up
