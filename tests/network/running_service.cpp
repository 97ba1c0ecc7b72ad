#include "tests/network/running_service.h"

#include <array>

#include <fmt/format.h>

#include "host/kernel/device.h"
#include "inet/records/hardware_addr.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"

namespace network::testing {

using namespace std::chrono_literals;

namespace {

const platform::Error errNoMessage = platform::Error::New("no message in time");

// Waits up to `limit` for a message on `ch` and reads it.
platform::Result<Client::Message> readWithin(zem::Channel ch, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        std::array<zem::Handle, 1> handles{};
        auto got = zem::ReadMsg(ch, buf, handles);
        if (got) {
            return Client::Message{std::string(reinterpret_cast<const char*>(buf.data()), got->bytes),
                                   zem::OwnedHandle(got->handles ? handles[0] : zem::NoHandle)};
        }
        if (!got.error().Is(zem::ErrShouldWait)) return platform::Fail(got.error());
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return platform::Fail(errNoMessage);
        auto woke = zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed, left.count());
        if (!woke) return platform::Fail(woke.error().Is(zem::ErrTimedOut) ? errNoMessage : woke.error());
    }
}

struct ChannelPair {
    zem::OwnedHandle mine, theirs;
};

platform::Result<ChannelPair> newChannel() {
    auto ends = TRY(zem::NewChannel());
    return ChannelPair{zem::OwnedHandle(ends.first), zem::OwnedHandle(ends.second)};
}

}  // namespace

platform::Status Client::Send(std::string_view json) { return zem::Write(ch_.Get(), json); }

platform::Result<Client::Message> Client::Next(std::chrono::milliseconds limit) {
    return readWithin(ch_.Get(), limit);
}

platform::Result<std::string> Client::Call(std::string_view json, std::chrono::milliseconds limit) {
    TRY(Send(json));
    auto m = TRY(Next(limit));
    return std::move(m.text);
}

platform::Result<ToCompositor> Compositor::Next(std::chrono::milliseconds limit) {
    auto m = TRY(readWithin(ch_.Get(), limit));
    return platform::json::Unmarshal<ToCompositor>(m.text);
}

platform::Result<Status> Compositor::WaitUp(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto m = TRY(Next(std::max(left, 0ms)));
        if (m.Status && !m.Status->Interfaces.empty() && m.Status->Interfaces[0].State == "up") return *m.Status;
    }
}

platform::Result<Question> Compositor::NextQuestion(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto m = TRY(Next(std::max(left, 0ms)));
        if (m.Ask) return *m.Ask;
    }
}

std::vector<Question> Compositor::QueuedQuestions() {
    std::vector<Question> out;
    while (auto m = Next(0ms))
        if (m->Ask) out.push_back(*m->Ask);
    return out;
}

platform::Status Compositor::Reply(uint32_t id, bool allow) {
    return Send(platform::json::Marshal(Answer{.ID = id, .Allow = allow}));
}

platform::Status Compositor::Send(std::string_view json) { return zem::Write(ch_.Get(), json); }

std::string RunningService::Manifest(std::string_view name, std::vector<std::string> permissions,
                                     std::string_view title) {
    std::string perms;
    for (const auto& p : permissions) perms += fmt::format("{}\"{}\"", perms.empty() ? "" : ",", p);
    if (title.empty()) return fmt::format(R"({{"name":"{}","permissions":[{}]}})", name, perms);
    return fmt::format(R"({{"name":"{}","title":"{}","permissions":[{}]}})", name, title, perms);
}

platform::Result<std::unique_ptr<RunningService>> RunningService::Start(Options o) {
    std::unique_ptr<RunningService> s(new RunningService());
    host::spawn::Program p;
    p.path = ZEM_NETWORK_PROGRAM;
    auto connections = TRY(newChannel());
    s->connections_ = std::move(connections.mine);
    p.handles.push_back(std::move(connections.theirs));
    if (o.status || o.device) {
        auto status = TRY(newChannel());
        s->compositor_ = std::make_unique<Compositor>(std::move(status.mine));
        p.handles.push_back(std::move(status.theirs));
        // Nobody serves files: the test's end is closed at once.
        auto files = TRY(newChannel());
        p.handles.push_back(std::move(files.theirs));
    }
    if (o.device) {
        host::wire::DeviceEnd dev;
        if (o.tap.empty()) {
            s->slirp_ = TRY(host::wire::SlirpWire::Start({.forwards = o.forwards}));
            dev = s->slirp_->Take();
        } else {
            s->tap_ = TRY(host::wire::TapWire::Open(o.tap));
            dev = s->tap_->Take();
        }
        TRY(host::kernel::RegisterDevice(dev.fd.Get(), dev.info));
        s->mac_ = inet::HardwareAddr{dev.info.mac}.String();
        p.handles.emplace_back(static_cast<zem::Handle>(dev.fd.Release()));
    }
    s->process_ = TRY(host::spawn::Spawn(std::move(p)));
    return s;
}

platform::Result<std::unique_ptr<Client>> RunningService::Connect(std::string_view manifestJSON) {
    auto ends = TRY(newChannel());
    zem::Handle theirs = ends.theirs.Get();
    TRY(zem::WriteMsg(connections_.Get(), manifestJSON, std::span(&theirs, 1)));
    ends.theirs.Release();
    return std::make_unique<Client>(std::move(ends.mine));
}

platform::Result<int> RunningService::End(std::chrono::milliseconds limit) {
    connections_.Reset();
    return process_->Wait(limit);
}

}  // namespace network::testing
