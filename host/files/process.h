// The file service as a process of its own (zem-files), as zem up starts it,
// and the way its clients get their channels.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/spawn/spawn.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::files {

struct ProcessOptions {
    std::string Program;  // the zem-files executable
    std::string Root;
    std::string User;     // empty: the service's default
    std::string Answer;   // "allow" or "deny"; empty: the service's default
};

class ServiceProcess {
public:
    static platform::Result<std::unique_ptr<ServiceProcess>> Start(ProcessOptions options);
    // Stops the service if Stop was not called.
    ~ServiceProcess();

    // Closes the connections channel, which ends the service, and reaps it:
    // its exit status. A service that does not end within five seconds is
    // killed (ErrTimedOut).
    platform::Result<int> Stop();

    pid_t Pid() const { return process_.Pid(); }
    // Waits for the service to end (see spawn::Process::Wait).
    platform::Result<int> Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        return process_.Wait(limit);
    }

    // A new channel to the service for the client called `name`: the other
    // end goes to the service, this end to the client.
    platform::Result<zem::OwnedHandle> Connect(std::string_view name);

private:
    ServiceProcess(spawn::Process process, zem::OwnedHandle connections)
        : process_(std::move(process)), connections_(std::move(connections)) {}

    spawn::Process process_;
    zem::OwnedHandle connections_;
    bool stopped_ = false;
};

}  // namespace host::files
