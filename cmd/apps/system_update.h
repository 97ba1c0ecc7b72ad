// The release stream the device follows ("/data/stream") and system updates
// through the file service's system partition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/apps/service.h"
#include "platform/result.h"
#include "sdk/apps/apps.h"
#include "update/metadata.h"

namespace apps {

inline constexpr std::string_view streamFile = "/data/stream";
// The lowest system release the repository may offer this device.
inline constexpr int64_t firstStoreRelease = 3;
// The architecture of this build.
inline constexpr std::string_view architecture = "amd64";

// "development" when "/data/stream" holds it, else "release".
std::string stream();
platform::Status setStream(std::string_view name);

// The newest release offered to a device on `stream`, if any.
std::optional<update::Release> latestRelease(const update::System* system, std::string_view stream);

platform::Result<apps::System> systemStatus(Service& s);
// Downloads and installs a newer system, if the repository offers one.
platform::Status updateSystem(Service& s);
// Carries out "system", "system-keep" and "system-update"; answers with the
// system status.
Reply system(Service& s, std::string_view op, int64_t count);

}  // namespace apps
