// The records the application service exchanges with the rest of the system
// over channels: the apps of the system image on the "packages" channel, and
// spawn requests and replies on the "spawn" channel. One JSON object per
// message; handles travel beside it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace zem::abi {

// One app of the system image: its package (an app package) is in the first
// Size bytes of the one memory object attached.
struct Package {
    std::string Name;  // the app's name, for log lines
    int64_t Size = 0;
    bool operator==(const Package&) const = default;
};

// A request to start an app: its executable is in the first Size bytes of
// the one memory object attached. The app's name is inside the manifest.
struct SpawnRequest {
    std::vector<std::string> Args;
    int64_t Size = 0;
    std::vector<uint8_t> Signature;    // the executable's signature record
    std::vector<uint8_t> Manifest;     // the manifest file as stored
    std::vector<uint8_t> ManifestSig;  // the manifest's signature record
    bool operator==(const SpawnRequest&) const = default;
};

// The spawner's one answer to each request, in the order of the requests.
struct SpawnReply {
    std::string Error;    // why the app was not started; empty on success
    int64_t Process = 0;  // the new process's number; 0 when not given
    bool operator==(const SpawnReply&) const = default;
};

// The largest spawn reply a service reads.
inline constexpr size_t maxSpawnReply = 1024;

}  // namespace zem::abi

template <>
struct platform::json::Fields<zem::abi::Package> {
    using P = zem::abi::Package;
    static constexpr auto list = std::make_tuple(Field("name", &P::Name), Field("size", &P::Size));
};

template <>
struct platform::json::Fields<zem::abi::SpawnRequest> {
    using R = zem::abi::SpawnRequest;
    static constexpr auto list = std::make_tuple(
        Field("args", &R::Args, omitEmpty), Field("size", &R::Size), Field("signature", &R::Signature),
        Field("manifest", &R::Manifest), Field("manifestSig", &R::ManifestSig));
};

template <>
struct platform::json::Fields<zem::abi::SpawnReply> {
    using R = zem::abi::SpawnReply;
    static constexpr auto list =
        std::make_tuple(Field("error", &R::Error, omitEmpty), Field("process", &R::Process, omitEmpty));
};
