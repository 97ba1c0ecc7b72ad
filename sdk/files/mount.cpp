/*
 * Sets up the process's files from one service connection: MountOn asks who the user is and adds a
 * Client per mount point, and Mount does this for the process's own layer and then sets the
 * environment. The connection is kept for the process, so RequestPermission can use it later.
 */
#include "sdk/files/mount.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sdk/files/client.h"
#include "sdk/files/posix_error.h"
#include "sdk/files/users.h"

namespace files {
namespace {

std::mutex mountedMu;
// Callers hold mountedMu while they use the returned reference.
std::shared_ptr<Conn>& mounted() {
    static auto* conn = new std::shared_ptr<Conn>();  // lives as long as the process
    return *conn;
}

}  // namespace

std::shared_ptr<Conn> MountedConn() {
    std::lock_guard lock(mountedMu);
    return mounted();
}

platform::Result<std::string> MountOn(Layer& layer, std::shared_ptr<Conn> conn) {
    Answer who = conn->Call(Request{.Op = OpWhoAmI});
    TRY(who.Err);
    std::string user(who.Data.begin(), who.Data.end());
    // The name becomes part of the mount paths, so it is checked before anything is mounted.
    if (!ValidUsername(user)) return platform::Fail(Errno(EINVAL));

    auto mount = [&](const std::string& point, std::string_view prefix) {
        return layer.Mounts().Mount(point, std::make_shared<Client>(conn, std::string(prefix)));
    };
    std::string home = "/home/" + user;
    TRY(mount("/data", "data"));
    for (std::string_view folder : UserFolders) TRY(mount(home + "/" + std::string(folder), folder));
    TRY(mount("/library", "library"));
    TRY(mount("/disks", "disks"));
    return user;
}

platform::Status Mount(zem::Handle h) {
    auto conn = std::make_shared<Conn>(zem::OwnedHandle(h));
    {
        // The lock covers just the pointer, not the requests that follow. The connection is stored
        // before MountOn runs and stays there if that fails.
        std::lock_guard lock(mountedMu);
        mounted() = conn;
    }
    std::string user = TRY(MountOn(ProcessLayer(), conn));
    std::string home = "/home/" + user;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", user.c_str(), 1);
    return platform::Ok();
}

platform::Status RequestPermission(std::string_view permission, std::string_view reason) {
    // This copy keeps the connection alive during the call, even if another Mount replaces the
    // stored one.
    std::shared_ptr<Conn> conn = MountedConn();
    if (!conn) return platform::Fail(Errno(ENOSYS));
    return conn->Call(Request{.Op = OpRequest, .Path = permission, .Path2 = reason}).Err;
}

}  // namespace files
