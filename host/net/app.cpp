// zem-net-app: the app that `zem net` starts inside the system. Its only way
// out is its start-up handle "network", like any app whose manifest declares
// the permission.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "host/net/command.h"
#include "host/net/ops.h"
#include "sdk/network/client.h"
#include "sdk/network/hooks.h"
#include "sdk/startup/startup.h"

namespace {

// The status of a command whose output was closed under it (`| head`): what
// a shell reports for a tool that the closed pipe ended.
constexpr int closedOutputStatus = 128 + SIGPIPE;

// Runs the command; a closed standard output ends it quietly. Writes to it
// fail with EPIPE rather than a signal (the signal is ignored for the
// service's channel), and the formatting library reports that failure by
// throwing, which nothing must let through to end the program with an abort.
int runQuietlyOnClosedOutput(const host::net::Command& command) {
    try {
        int status = host::net::Run(command);
        if (std::fflush(stdout) != 0 && errno == EPIPE) return closedOutputStatus;
        return status;
    } catch (const std::system_error& e) {
        if (e.code().value() == EPIPE) return closedOutputStatus;
        fmt::print(stderr, "zem net: {}\n", e.what());
        return 1;
    }
}

}  // namespace

int main() {
    // Writes to a closed pipe or socket fail with EPIPE instead.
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
    return runQuietlyOnClosedOutput(*command);
}
