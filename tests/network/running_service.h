// The real `network` program for tests and benchmarks: started with its
// connections channel, a status channel the test answers as the compositor,
// a file service channel nobody serves, and one user-mode network device;
// clients connect with a manifest of their choice.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/spawn/spawn.h"
#include "host/wire/slirp.h"
#include "host/wire/tap.h"
#include "platform/result.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/handle.h"

namespace network::testing {

// One client's channel to the service.
class Client {
public:
    explicit Client(zem::OwnedHandle ch) : ch_(std::move(ch)) {}

    platform::Status Send(std::string_view json);
    // The next message from the service within `limit`, with the handle that
    // came with it (closed when dropped).
    struct Message {
        std::string Text;
        zem::OwnedHandle Handle;
    };
    platform::Result<Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends a request and returns the next message's text.
    platform::Result<std::string> Call(std::string_view json,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    zem::Channel Handle() const { return ch_.Get(); }

private:
    zem::OwnedHandle ch_;
};

// The test's side of the status channel.
class Compositor {
public:
    explicit Compositor(zem::OwnedHandle ch) : ch_(std::move(ch)) {}

    // The next message within `limit`.
    platform::Result<ToCompositor> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads status reports until one shows the first interface "up".
    platform::Result<Status> WaitUp(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next question, skipping status reports.
    platform::Result<Question> NextQuestion(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The questions already written to the channel, skipping status reports;
    // never waits.
    std::vector<Question> QueuedQuestions();
    platform::Status Reply(uint32_t id, bool allow);
    platform::Status Send(std::string_view json);
    // Closes the test's end: the service's answers task ends.
    void Close() { ch_.Reset(); }

private:
    zem::OwnedHandle ch_;
};

struct Options {
    bool Status = true;  // a status channel at position 1 (and a file channel at 2)
    bool Device = true;  // a user-mode network device at position 3
    std::string Tap;     // with a name: that TAP interface as the device instead
    std::vector<host::wire::HostForward> Forwards;  // into the user-mode network
};

class RunningService {
public:
    static platform::Result<std::unique_ptr<RunningService>> Start(Options o = {});

    pid_t Pid() const { return process_->Pid(); }
    // The device's hardware address as the service writes it.
    const std::string& MAC() const { return mac_; }
    Compositor& Status() { return *compositor_; }
    zem::Channel Connections() const { return connections_.Get(); }

    // Connects a client whose manifest is `manifestJSON`.
    platform::Result<std::unique_ptr<Client>> Connect(std::string_view manifestJSON);
    // Closes the connections channel, which ends the service, and waits up
    // to `limit` for the process to end; its exit status.
    platform::Result<int> End(std::chrono::milliseconds limit);

    // A manifest with this name and permissions.
    static std::string Manifest(std::string_view name, std::vector<std::string> permissions,
                                std::string_view title = "");

private:
    RunningService() = default;
    std::unique_ptr<host::wire::SlirpWire> slirp_;
    std::unique_ptr<host::wire::TapWire> tap_;
    zem::OwnedHandle connections_;
    std::unique_ptr<Compositor> compositor_;
    std::optional<host::spawn::Process> process_;
    std::string mac_;
};

}  // namespace network::testing
