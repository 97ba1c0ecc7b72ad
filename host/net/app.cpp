// zem-net-app: the app that `zem net` starts inside the system. Its only way
// out is its start-up handle "network", like any app whose manifest declares
// the permission.
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "host/net/command.h"
#include "host/net/ops.h"
#include "sdk/network/client.h"
#include "sdk/network/hooks.h"
#include "sdk/startup/startup.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    auto command = host::net::ParseCommand(startup::Args());
    if (!command) {
        fmt::print(stderr, "zem net: {}\n{}", command.error(), host::net::Usage());
        return 2;
    }
    if (!network::connect()) {
        fmt::print(stderr, "zem net: {}\n", network::ErrNotDeclared);
        return 1;
    }
    if (auto st = network::InstallHTTPHooks(); !st) {
        fmt::print(stderr, "zem net: {}\n", st.error());
        return 1;
    }
    int status = host::net::Run(*command);
    std::fflush(stdout);
    return status;
}
