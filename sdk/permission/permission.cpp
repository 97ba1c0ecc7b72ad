/*
 * Routes a permission request by its name: "disks" and the user folders go to the file service,
 * "network" goes to the network service, and any other name fails with ErrUnsupported before a
 * service is called. A refusal from either service reaches the caller as ErrDenied, while other
 * failures pass through unchanged.
 */
#include "sdk/permission/permission.h"

#include <algorithm>
#include <cerrno>

#include "sdk/files/mount.h"
#include "sdk/files/posix_error.h"
#include "sdk/network/client.h"
#include "sdk/network/errors.h"

namespace permission {

const platform::Error ErrUnsupported = platform::Error::New("unsupported operation");

platform::Error ErrDenied() { return files::Errno(EACCES); }

namespace {

bool isFileServicePermission(std::string_view p) {
    return p == "disks" || std::find(UserFolders.begin(), UserFolders.end(), p) != UserFolders.end();
}

}  // namespace

platform::Status Request(std::string_view p, std::string_view reason) {
    if (isFileServicePermission(p)) {
        auto st = files::RequestPermission(p, reason);
        // The file service's refusal arrives as EACCES already; anything
        // else is passed on as it is.
        if (!st && st.error().Is(files::Errno(EACCES))) return platform::Fail(ErrDenied());
        return st;
    }
    if (p == "network") {
        auto st = network::Ask(reason);
        if (!st) {
            const auto& e = st.error();
            // A refusal is recognised by the start of its text or by ErrPermission; both become
            // EACCES.
            if (e.Message().starts_with("permission denied") || e.Is(network::ErrPermission))
                return platform::Fail(ErrDenied());
            return st;
        }
        return platform::Ok();
    }
    return platform::Fail(ErrUnsupported);
}

}  // namespace permission
