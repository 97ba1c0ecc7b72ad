// Debian's nginx serving a repository's public tree over HTTPS on
// 127.0.0.1, the way a deployment puts the tree behind a web server: a
// configuration of its own in a scratch folder (its pid file, logs and
// temporary folders there too, nothing under /etc or /var), the repository's
// server certificate (DIR/tls, as `zem repo serve` makes it), in the
// foreground and stopped with this object.
//
// The listening socket is made here and handed to nginx as an inherited
// socket, so the port is known and connections wait in its backlog until
// nginx takes them: nothing has to wait for the server to come up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"
#include "tests/interop/piped_process.h"

namespace apps::testing {

class NginxServer {
public:
    // Serves `repository`/public; its tls folder is made when missing.
    static platform::Result<std::unique_ptr<NginxServer>> Start(const std::filesystem::path& repository,
                                                                 const std::filesystem::path& scratch);
    // Whether the nginx program is there (it is one of the packages zem installs).
    static bool Installed();

    uint16_t Port() const { return port_; }
    std::string URL() const;       // from this machine
    std::string GuestURL() const;  // from a system on the user-mode network
    // What nginx wrote to standard error so far.
    const std::string& Log() const { return process_->Err(); }

private:
    NginxServer() = default;
    std::unique_ptr<interop::PipedProcess> process_;
    uint16_t port_ = 0;
};

}  // namespace apps::testing
