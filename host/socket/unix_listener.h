// A Unix socket at a path of the host, served on a thread of its own: the
// attach point of `zem up` and the compositor's control socket are both one.
#pragma once

#include <sys/un.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd.h"
#include "platform/result.h"

namespace host {

// The address of the socket at `path`; a path too long for one is an error
// whose text begins with `prefix` ("up", "compositor").
platform::Result<sockaddr_un> UnixAddress(const std::string& path, std::string_view prefix);

class UnixListener {
public:
    // Serves one client (its descriptor) until it is done or `stop` (a
    // descriptor that turns readable when the listener ends) fires.
    using Serve = std::function<void(int client, int stop)>;

    // Binds a socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) at `path` and
    // hands each client to `serve`, one at a time, on the listener's thread.
    // A path where a live socket still answers belongs to a running program:
    // it is refused with `inUse` as the error's text, not taken over. One
    // that does not answer was left by a run that was killed and is replaced.
    static platform::Result<std::unique_ptr<UnixListener>> Listen(const std::string& path, int type,
                                                                  std::string_view prefix, std::string inUse,
                                                                  Serve serve);
    // Ends the thread (a client being served sees `stop` fire) and removes
    // the socket's path.
    ~UnixListener();

    const std::string& Path() const { return path_; }

private:
    UnixListener() = default;
    void acceptLoop();

    std::string path_;
    Serve serve_;
    platform::Fd listener_, stop_;
    std::thread thread_;
};

}  // namespace host
