// The application service's one record: the channels it serves, the
// registry of installed apps with their manifests, and the locks over them.
//
// Lock order, where two are held: repoMu before mu. spawnMu is never held
// together with another lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "manifest/manifest.h"
#include "platform/http/client.h"
#include "platform/json.h"
#include "sdk/zem/handle.h"
#include "update/client.h"

namespace apps {

// One registry entry.
struct Installed {
    int64_t Version = 0;  // the repository's version number; 0 for an app of the system image
    std::string Name;     // the version's label; "image" for an app of the system image
    bool Bundled = false;  // came with the system image
    std::string Hash;      // the package's SHA-256, 64 lower-case hexadecimal digits
    bool operator==(const Installed&) const = default;
};

struct Service {
    zem::Channel launch = zem::noHandle;  // launch requests in, the registry out
    zem::Channel spawn = zem::noHandle;   // spawn requests to the spawner

    // One spawn request and its reply at a time on `spawn`.
    std::mutex spawnMu;

    // Over installed, manifests and every write of the registry file.
    std::mutex mu;
    std::unordered_map<std::string, Installed> installed;
    // The parsed manifest of every name in `installed`, once start-up is over.
    std::unordered_map<std::string, manifest::Manifest> manifests;

    // Over the repository client and every refresh, install and system update.
    std::mutex repoMu;
    // The repository: its base address (no trailing slash) and the root a
    // device that never refreshed trusts.
    std::string RepoURL;
    std::vector<uint8_t> TrustedRoot;
    // Certificates (PEM) trusted beside the built-in roots: a development
    // repository's own authority.
    std::string ExtraRoots;
    // The HTTP client for the repository (120 s a request, everything
    // included); absent until first needed.
    std::unique_ptr<platform::http::Client> http;
    // The repository client; absent until the first refresh.
    std::optional<update::Client> client;
};

// Writes "apps: " and the text to standard error and ends the process with
// status 1.
[[noreturn]] void FatalText(std::string_view text);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
    FatalText(fmt::format(format, std::forward<Args>(args)...));
}

// A log line: "apps: " and the text, to standard error (failures) or
// standard output (progress).
void LogError(std::string_view text);
void LogProgress(std::string_view text);

}  // namespace apps

template <>
struct platform::json::Fields<apps::Installed> {
    using I = apps::Installed;
    static constexpr auto list = std::make_tuple(Field("version", &I::Version), Field("name", &I::Name),
                                                 Field("bundled", &I::Bundled, omitEmpty), Field("hash", &I::Hash));
};
