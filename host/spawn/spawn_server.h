// The spawner's spawn channel: the application service asks on it for apps
// to be started. Each request carries the app's executable in a memory
// object, the executable's and the manifest's signatures and the manifest;
// the spawner checks both signatures against the keys it trusts, starts the
// app with its start-up handles and answers every request with exactly one
// reply, in order: {"process": pid}, or {"error": "why not"}.
//
// An app is started with handle 0 its compositor connection, 1 its file
// service connection and 2 the start-up channel, whose message carries the
// request's arguments and, when the manifest declares "network", a channel
// to the network service named "network". argv[0] is the app's name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "abi/records.h"
#include "codesign/codesign.h"
#include "host/spawn/reaper.h"
#include "host/spawn/request.h"
#include "platform/fd.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::spawn {

// The most apps that run at once; a request beyond them is refused.
inline constexpr size_t maxApps = 256;

extern const platform::Error ErrSpawnerOptions;  // "spawn: the spawner needs compositor, files and network"

struct SpawnerOptions {
    // The keys whose signatures the spawner accepts, for the executable and
    // for the manifest.
    std::vector<codesign::PublicKey> Trusted;
    // An app's connections, made only for a request that passed every
    // check: its compositor connection (start-up handle 0) and its file
    // service connection (1), by the app's name; its end of a channel to the
    // network service, for an app whose manifest declares "network" (the
    // manifest as signed, to go to the network service with the other
    // end). They may be called from several Serve tasks at once.
    std::function<platform::Result<zem::OwnedHandle>(const std::string& app)> Compositor;
    std::function<platform::Result<zem::OwnedHandle>(const std::string& app)> Files;
    std::function<platform::Result<zem::OwnedHandle>(std::span<const uint8_t> manifest)> Network;
    // The same for the application service, for an app whose manifest
    // declares "apps" (optional: without it such an app gets no "apps").
    std::function<platform::Result<zem::OwnedHandle>(std::span<const uint8_t> manifest)> Apps;
    // Environment entries ("NAME=value") apps get beside the spawner's own.
    std::vector<std::string> Env;
    // Where apps' standard output and error go; the spawner's own when not
    // valid.
    platform::Fd Output;
    platform::Fd Errors;
    // Told of every app that ends (optional), on the spawner's reaper thread.
    std::function<void(const EndedApp&)> Ended;
    // Told of every app started (optional), on the Serve task, before the
    // reply goes.
    std::function<void(const RunningApp&)> Started;
};

class Spawner {
public:
    // Fails with ErrSpawnerOptions when a connection function is missing.
    static platform::Result<std::unique_ptr<Spawner>> New(SpawnerOptions options);
    // Kills and reaps every app still running. No Serve may still run.
    ~Spawner() = default;
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Serves one spawn channel, one request at a time, until the peer
    // closes it (Ok) or it fails. A request that cannot be read whole (more
    // than maxRequest bytes) is answered like any refusal. Run it on a task
    // of its own; several channels may be served at once.
    platform::Status Serve(zem::Channel channel);

    // The apps that run, in the order they started.
    std::vector<RunningApp> Running() const { return reaper_->Running(); }
    // Waits until every app has ended, at most `limit`; true when all have.
    // (Apps end when their window closes; the destructor kills the rest.)
    bool WaitAll(std::chrono::milliseconds limit) { return reaper_->WaitAll(limit); }

private:
    explicit Spawner(SpawnerOptions options) : options_(std::move(options)) {}
    zem::abi::SpawnReply answer(std::span<const uint8_t> message, std::vector<zem::OwnedHandle> handles);
    platform::Result<pid_t> start(CheckedApp app);

    SpawnerOptions options_;
    std::unique_ptr<Reaper> reaper_;
};

// The reply's JSON text, at most zem::abi::maxSpawnReply bytes: a longer
// error text is cut (never inside a character) and ends with "…".
std::string EncodeReply(zem::abi::SpawnReply reply);

}  // namespace host::spawn
