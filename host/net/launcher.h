// Runs one `zem net` command as an app of a Zem system: the running one
// (`zem up`) when its attach socket answers, otherwise one booted for the
// command and ended after it.
#pragma once

#include <string>
#include <vector>

#include "host/wire/nic_spec.h"
#include "platform/result.h"

namespace host::net {

// The manifest the app presents: it declares "network", nothing more.
inline constexpr std::string_view manifestText =
    R"({"name":"net","title":"zem net","permissions":["network"]})";
// The manifest of `answers`, which reads and changes the service's settings.
inline constexpr std::string_view settingsManifest =
    R"({"name":"net-settings","title":"zem net answers","permissions":["network-settings"]})";

struct LaunchOptions {
    std::string AttachPath;   // empty: the default; a path given must answer
    std::vector<wire::NicSpec> Nics;  // for a system booted for the command
    std::vector<std::string> Command;  // the operation and its arguments
    std::string AppProgram, NetworkProgram, FilesProgram;
};

// Runs the command and returns the app's exit status.
platform::Result<int> Launch(const LaunchOptions& options);

}  // namespace host::net
