// zem-files: the file service on this machine. Start-up handle 0 is the
// connections channel: every message on it names a client and carries that
// client's channel. The service ends when the connections channel closes.
//
//   zem-files --root DIR [--user NAME] [--answer allow|deny]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "host/files/service.h"
#include "sdk/zem/handle.h"

namespace {

platform::Result<host::files::ServiceOptions> parse(int argc, char** argv) {
    host::files::ServiceOptions o;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--root" && hasValue) {
            o.Root = argv[++i];
        } else if (arg == "--user" && hasValue) {
            o.User = argv[++i];
        } else if (arg == "--answer" && hasValue) {
            std::string_view a = argv[++i];
            if (a == "allow") o.Answer = host::files::Policy::Allow;
            else if (a == "deny") o.Answer = host::files::Policy::Deny;
            else return platform::Fail(platform::Error::New(fmt::format("--answer is allow or deny, not {:?}", a)));
        } else {
            return platform::Fail(platform::Error::New(fmt::format("unknown argument {:?}", arg)));
        }
    }
    if (o.Root.empty()) return platform::Fail(platform::Error::New("no --root given"));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    auto options = parse(argc, argv);
    if (!options) {
        fmt::print(stderr, "zem-files: {}\n", options.error());
        return 1;
    }
    auto handles = zem::StartupHandles();
    if (handles.empty()) {
        fmt::print(stderr, "zem-files: no connections channel\n");
        return 1;
    }
    auto service = host::files::Service::Open(*options);
    if (!service) {
        fmt::print(stderr, "zem-files: {}: {}\n", options->Root, service.error());
        return 1;
    }
    (*service)->ServeConnections(handles[0]);
    // The system is going away: the clients' tasks end with the process.
    std::fflush(stdout);
    std::_Exit(0);
}
