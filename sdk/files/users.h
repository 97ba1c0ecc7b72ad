// User names and the user's standard folders.
#pragma once

#include <array>
#include <string_view>

namespace files {

// The user's standard folders below the home folder, in mount order. Each is
// also a permission an app asks for (RequestPermission), as is "disks".
inline constexpr std::array<std::string_view, 5> UserFolders = {"documents", "downloads", "pictures", "music",
                                                                "video"};

// True when `name` is 1 to 32 bytes long, starts with a lower-case ASCII
// letter and holds only lower-case ASCII letters, digits, "-" and "_": a name
// that is safe as a path component and in an environment variable.
bool ValidUsername(std::string_view name);

}  // namespace files
