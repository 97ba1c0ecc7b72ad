// The service's side of the repository: fetching its files over HTTPS,
// keeping the trusted view in "/data/repository.json", the daily check, and
// installing or updating an app from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cmd/apps/service.h"
#include "platform/result.h"

namespace apps {

inline constexpr std::string_view repositoryFile = "/data/repository.json";

// The time limit of one repository request, connection, redirects and body
// included.
inline constexpr std::chrono::seconds repositoryTimeLimit{120};

// Sets the repository's address, the trusted root and the extra roots from
// the build's settings; on a development machine the environment names
// others: ZEM_APPS_REPOSITORY (the address), ZEM_APPS_TRUSTED_ROOT (a root
// file) and ZEM_NET_CACERT (a PEM file of roots trusted beside the built-in
// ones, a local repository's authority). Installs the network hooks the
// HTTP client uses.
void ConfigureRepository(Service& s);

// The repository file at `path`, refused while reading once longer than
// `max` bytes (update::ErrLength); update::ErrNotFound for 403 and 404.
platform::Result<std::vector<uint8_t>> fetch(Service& s, std::string_view path, int64_t max);

// The repository client, made on first use from the saved state or the
// trusted root; s.repoMu held.
platform::Result<update::Client*> repo(Service& s);

// Refreshes the view and saves it; s.repoMu held.
platform::Status refresh(Service& s);

// refresh under s.repoMu.
platform::Status check(Service& s);

// When the daily check runs next, after a check that ended with `result`.
std::chrono::seconds NextCheck(const platform::Status& result);

// Checks 60 s after start, then a day after a success or an hour after a
// failure, for ever.
[[noreturn]] void checkDaily(Service& s);

// Installs the newest version of `name` on the device's stream, or updates
// it to that version.
platform::Status install(Service& s, std::string_view name);

}  // namespace apps
