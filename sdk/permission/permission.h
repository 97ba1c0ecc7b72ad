// Asking the system for the right to use the user's folders, the disks or
// the network. The services ask the user and remember the answer; this only
// sends the request and waits for the reply.
#pragma once

#include <array>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace permission {

// The user's folders an app may ask for.
inline constexpr std::array<std::string_view, 5> UserFolders = {"documents", "downloads", "pictures", "music",
                                                                "video"};

// A permission this system does not know: "unsupported operation".
extern const platform::Error ErrUnsupported;

// The error of a refusal: the system's "permission denied" (EACCES).
platform::Error ErrDenied();

// Asks for permission p ("network", "disks" or a user folder), giving the
// reason shown to the user. No error when granted; ErrDenied() when refused;
// ErrUnsupported for any other p, without sending anything. A user folder
// or the disks without a mounted file service fail with ENOSYS.
platform::Status Request(std::string_view p, std::string_view reason);

}  // namespace permission
