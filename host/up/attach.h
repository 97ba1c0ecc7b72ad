// Where clients outside the running system reach it: a Unix socket on which a
// client sends its app manifest and receives a channel to the network
// service, the way the process spawner hands an app its "network" handle; or
// sends "window" and receives a window channel to the compositor, the way a
// windowed app gets its first start-up handle.
#pragma once

#include <functional>
#include <string>
#include <memory>

#include "host/socket/unix_listener.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::up {

class AttachPoint {
public:
    // What else an attached client may ask for, besides the network; each
    // gives the client's end of a new channel (none: refused).
    struct Services {
        // A window channel to the compositor ("window").
        std::function<platform::Result<zem::OwnedHandle>()> Windows;
        // A channel for zem's apps commands ("launcher").
        std::function<platform::Result<zem::OwnedHandle>()> Launcher;
        // A channel to the application service for an app with the "apps"
        // permission ("apps:" and its manifest).
        std::function<platform::Result<zem::OwnedHandle>(std::string_view manifest)> Apps;
    };

    // Listens at `path` (its folder is made private to this user) and passes
    // each client on to the network service's connections channel, or to
    // one of `services`. A path where a running system answers is refused,
    // not taken over.
    static platform::Result<std::unique_ptr<AttachPoint>> Listen(const std::string& path, zem::Channel connections,
                                                                 Services services = {});
    const std::string& Path() const { return listener_->Path(); }

    // The default socket path: $XDG_RUNTIME_DIR/zem/up.sock, or /tmp/zem-UID/up.sock.
    static std::string DefaultPath();

private:
    AttachPoint() = default;
    void attach(int client);

    zem::Channel connections_ = zem::noHandle;
    Services services_;
    // Last: its thread, which uses the members above, ends first.
    std::unique_ptr<UnixListener> listener_;
};

// Whether a running system answers at `path`.
bool Answers(const std::string& path);

// The client side: sends the manifest to the attach socket and returns the
// channel to the network service.
platform::Result<zem::OwnedHandle> Attach(const std::string& path, std::string_view manifest);

// The text a client sends for a window channel instead of a manifest.
inline constexpr std::string_view windowRequest = "window";
// The text a client sends for a channel for zem's apps commands.
inline constexpr std::string_view launcherRequest = "launcher";
// What a client with the "apps" permission sends before its manifest for a
// channel to the application service.
inline constexpr std::string_view appsRequestPrefix = "apps:";

}  // namespace host::up
