// The registry of installed apps: "/data/installed.json" (a JSON object from
// app name to entry, keys sorted, two-space indentation) and each app's
// folder of package files below "/data/apps".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cmd/apps/service.h"
#include "manifest/manifest.h"
#include "platform/result.h"

namespace apps {

inline constexpr std::string_view registryFile = "/data/installed.json";
inline constexpr std::string_view appsFolder = "/data/apps";

// The folder of an entry of app `name`: "/data/apps/NAME/VERSION" for a
// repository app, "/data/apps/NAME/image-" and the hash's first 12 digits
// for an app of the system image.
std::string dir(std::string_view name, const Installed& entry);

// The path of the package file `name` + `suffix` in the entry's folder.
std::string PackageFile(std::string_view name, const Installed& entry, std::string_view suffix);

// Writes `data` to `path` + ".new" (mode 0600), then renames it over `path`:
// a crash leaves the old file or the new one, never a torn one.
platform::Status writeFile(std::string_view path, std::span<const uint8_t> data);

// The manifest in the entry's folder, parsed.
platform::Result<manifest::Manifest> readManifest(std::string_view name, const Installed& entry);

// Reads the registry and the manifests at start-up; entries that cannot be
// used are logged and dropped.
void load(Service& s);

// Writes the registry; called with s.mu held.
platform::Status save(Service& s);

// The registry's file form.
std::string EncodeRegistry(const Service& s);

}  // namespace apps
