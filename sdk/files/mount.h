// Mounting the file service, and asking it for access to a user folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "sdk/files/conn.h"
#include "sdk/files/layer.h"
#include "sdk/zem/handle.h"

namespace files {

// Connects to the file service over channel h (taken over) and mounts it in
// the process's file layer: "/data", the user's folders "/home/USER/F" for
// each F of UserFolders, "/library" and "/disks", in that order, each sent to
// the service under its own prefix ("data", F, "library", "disks"). Sets the
// environment's HOME to "/home/USER" and USER to the user name. Fails with
// the error of the user-name request, or EINVAL when the service's user name
// is not a valid one; nothing is mounted then.
platform::Status Mount(zem::Handle h);

// Mount's work on any layer and connection: asks for the user name and
// mounts. Returns the user name.
platform::Result<std::string> MountOn(Layer& layer, std::shared_ptr<Conn> conn);

// The connection that Mount made; null before Mount was called.
std::shared_ptr<Conn> MountedConn();

// Asks the file service to let this program use a user folder (one of
// UserFolders) or "disks", giving the reason shown to the user. No error when
// granted, EACCES when the user refused, ENOSYS when Mount was never called.
platform::Status RequestPermission(std::string_view permission, std::string_view reason);

}  // namespace files
