// The real `apps` program for tests: started with a launch channel that the
// test holds as the launcher, a file service connection, and a start-up
// message naming the spawn channel (the test answers as the spawner, or
// hands the channel to a real one) and, when given, the packages channel
// with the system image's packages queued on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abi/records.h"
#include "host/files/testing/local_service.h"
#include "host/spawn/spawn.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"
#include "tests/apps/log_lines.h"

namespace apps::testing {

// One message of the packages channel.
struct ImagePackage {
    std::string Name;
    std::vector<uint8_t> Bytes;  // the memory object's contents
    int64_t Size = -1;           // the record's "size"; -1: the bytes' length
    int Handles = 1;             // memory objects attached (each holding the bytes)
    // A hostile image: the memory object is a Linux memfd of its own, not
    // sealed, cut to this many bytes once the message is queued.
    std::optional<size_t> ShrunkTo;
};

struct AppsOptions {
    // The image's packages; none: no "packages" handle at all.
    std::optional<std::vector<ImagePackage>> Image;
    // Without it the service gets only its first two start-up handles.
    bool StartupMessage = true;
    // A "clients" channel for apps with the "apps" permission.
    bool Clients = false;
};

// One spawn request as the spawner sees it.
struct SpawnCall {
    zem::abi::SpawnRequest Request;
    std::vector<uint8_t> Executable;  // the first "size" bytes of its memory object
};

class RunningApps {
public:
    // Starts the service on `files` (served in the test's process as "apps").
    static platform::Result<std::unique_ptr<RunningApps>> Start(host::files::testing::LocalService& files,
                                                                 AppsOptions options = {});
    ~RunningApps();  // kills the service if it still runs

    // The launcher's side.
    platform::Result<std::string> NextRegistry(std::chrono::milliseconds limit = std::chrono::seconds(10));
    platform::Status Launch(std::string_view message);
    // Whether a registry message arrives within `limit`.
    bool RegistryQuiet(std::chrono::milliseconds limit);

    // The spawner's side.
    platform::Result<SpawnCall> NextSpawn(std::chrono::milliseconds limit = std::chrono::seconds(10));
    platform::Status Reply(const zem::abi::SpawnReply& reply);
    // Whether a spawn request arrives within `limit`.
    bool SpawnQuiet(std::chrono::milliseconds limit);
    // Gives the spawn channel to a real spawner.
    zem::OwnedHandle TakeSpawnChannel() { return std::move(spawn_); }

    // A client app's channel to the service, connected with `manifest`.
    platform::Result<zem::OwnedHandle> Connect(std::string_view manifest);

    // What the service writes to standard output and standard error.
    LogLines& Out() { return *out_; }
    LogLines& Err() { return *err_; }

    platform::Result<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return process_->Wait(limit); }
    // Ends the service and reads the rest of its output: what it logged
    // until now is then all in Out and Err.
    void Stop();
    platform::Status Kill() { return process_->Kill(); }
    pid_t Pid() const { return process_->Pid(); }

private:
    RunningApps() = default;
    std::unique_ptr<LogLines> out_ = std::make_unique<LogLines>();
    std::unique_ptr<LogLines> err_ = std::make_unique<LogLines>();
    zem::OwnedHandle launch_, spawn_, clients_;
    std::optional<host::spawn::Process> process_;
};

// A message on `ch` within `limit`, with the first handle that came with it
// (closed when dropped).
struct ChannelMessage {
    std::string Text;
    zem::OwnedHandle Handle;
};
platform::Result<ChannelMessage> NextMessage(zem::Channel ch, std::chrono::milliseconds limit);

}  // namespace apps::testing
