// The permissions an app may declare, and the system's service programs.
#pragma once

#include <array>
#include <string_view>

namespace manifest {

// Every permission a manifest may ask for. What the system does with them:
// "documents" to "video" and "disks" open the user folders and the disks
// through the file service at run time; "network" is needed for any use of
// the network service; "network-settings" for its settings requests; "apps"
// to be a client of the application service. "camera", "microphone",
// "screen" and "system" are accepted, and granted by programs outside the
// system.
inline constexpr std::array<std::string_view, 13> Known = {
    "documents", "downloads", "pictures", "music",            "video", "network", "camera",
    "microphone", "screen",   "system",   "network-settings", "apps",  "disks",
};

// The system's own service programs (the network service asks the user
// about the network permission of every app but these).
inline constexpr std::array<std::string_view, 4> Services = {"files", "network", "compositor",
                                                             "apps"};

// Whether `permission` is one of Known, byte for byte.
bool IsKnown(std::string_view permission);
// Whether `name` is one of Services, byte for byte.
bool IsService(std::string_view name);

}  // namespace manifest
