/*
 * Starts the network program as a child process and talks to it over channels. Start builds the
 * handles the child gets, in a fixed order, and keeps the test's ends; Connect then sends a new
 * channel's far end over the connections channel, with the manifest as its text. Client and
 * Compositor both read through readWithin, which turns a non-blocking read and a wait into a read
 * with a time limit. End closes the connections channel and collects the exit status.
 */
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
    // Fixed once, so that repeated wake-ups share one limit instead of each starting it anew.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        std::array<zem::Handle, 1> handles{};
        // The read comes before the time check, so a limit of zero still returns a message that is
        // already queued. QueuedQuestions depends on this.
        auto got = zem::ReadMsg(ch, buf, handles);
        if (got) {
            return Client::Message{std::string(reinterpret_cast<const char*>(buf.data()), got->Bytes),
                                   zem::OwnedHandle(got->Handles ? handles[0] : zem::noHandle)};
        }
        if (!got.error().Is(zem::ErrShouldWait)) return platform::Fail(got.error());
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return platform::Fail(errNoMessage);
        // A closed peer ends the wait too, so the next read reports the outcome without using up
        // the limit.
        auto woke = zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed, left.count());
        if (!woke) return platform::Fail(woke.error().Is(zem::ErrTimedOut) ? errNoMessage : woke.error());
    }
}

struct ChannelPair {
    zem::OwnedHandle Mine, Theirs;
};

// Both ends get an owner at once, so a caller that returns early on a later error leaks neither.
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
    // Takes whatever message comes next, without matching it to the request: one still unread from
    // before would be returned as the reply. A handle that came along is closed with m.
    auto m = TRY(Next(limit));
    return std::move(m.Text);
}

platform::Result<ToCompositor> Compositor::Next(std::chrono::milliseconds limit) {
    auto m = TRY(readWithin(ch_.Get(), limit));
    return platform::json::Unmarshal<ToCompositor>(m.Text);
}

// Messages that don't match are consumed, so a question arriving during this wait is lost to
// NextQuestion and QueuedQuestions.
platform::Result<Status> Compositor::WaitUp(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, the limit is 0 rather than negative: queued messages are
        // still read, and the first empty read ends the loop with an error.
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
    // Ends at the first failure, normally the empty queue, and returns what was gathered so far.
    while (auto m = Next(0ms))
        if (m->Ask) out.push_back(*m->Ask);
    return out;
}

platform::Status Compositor::Reply(uint32_t id, bool allow) {
    return Send(platform::json::Marshal(Answer{.ID = id, .Allow = allow}));
}

platform::Status Compositor::Send(std::string_view json) { return zem::Write(ch_.Get(), json); }

// Text is inserted without JSON escaping, so names, titles and permissions must not contain quotes
// or backslashes. Permissions x and y become "x","y"; an empty title leaves the field out.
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
    p.Path = ZEM_NETWORK_PROGRAM;
    auto connections = TRY(newChannel());
    s->connections_ = std::move(connections.Mine);
    p.Handles.push_back(std::move(connections.Theirs));
    // A device needs the status and file channels before it even when Status is false, because the
    // child's handles go by position: connections 0, status 1, files 2, device 3. With both
    // options off, compositor_ stays null and Status() must not be called.
    if (o.Status || o.Device) {
        auto status = TRY(newChannel());
        s->compositor_ = std::make_unique<Compositor>(std::move(status.Mine));
        p.Handles.push_back(std::move(status.Theirs));
        // Nobody serves files: the test's end is closed at once.
        auto files = TRY(newChannel());
        p.Handles.push_back(std::move(files.Theirs));
    }
    if (o.Device) {
        host::wire::DeviceEnd dev;
        if (o.Tap.empty()) {
            s->slirp_ = TRY(host::wire::SlirpWire::Start({.Forwards = o.Forwards}));
            dev = s->slirp_->Take();
        } else {
            s->tap_ = TRY(host::wire::TapWire::Open(o.Tap));
            dev = s->tap_->Take();
        }
        // Registration uses the descriptor while dev still owns it; Release below then passes
        // ownership to p.Handles, so it has one owner throughout.
        TRY(host::kernel::RegisterDevice(dev.FD.Get(), dev.Info));
        s->mac_ = inet::HardwareAddr{dev.Info.MAC}.String();
        p.Handles.emplace_back(static_cast<zem::Handle>(dev.FD.Release()));
    }
    s->process_ = TRY(host::spawn::Spawn(std::move(p)));
    return s;
}

platform::Result<std::unique_ptr<Client>> RunningService::Connect(std::string_view manifestJSON) {
    auto ends = TRY(newChannel());
    zem::Handle theirs = ends.Theirs.Get();
    TRY(zem::WriteMsg(connections_.Get(), manifestJSON, std::span(&theirs, 1)));
    // Given up only after the write succeeded, when the handle has gone with the message; if it
    // fails, TRY returns earlier and both ends are closed. Success says the message was written,
    // not that the service accepted the manifest.
    ends.Theirs.Release();
    return std::make_unique<Client>(std::move(ends.Mine));
}

platform::Result<int> RunningService::End(std::chrono::milliseconds limit) {
    // Must come before the wait, since the closing is what ends the process. Connect can't be used
    // afterwards.
    connections_.Reset();
    return process_->Wait(limit);
}

}  // namespace network::testing
