// zem-net: runs one client operation (info, resolve, ping, get, dial,
// listen) inside a Zem system.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "host/net/command.h"
#include "host/net/launcher.h"

int main(int argc, char** argv) {
    host::net::LaunchOptions o{.AppProgram = ZEM_NET_APP_PROGRAM,
                               .NetworkProgram = ZEM_NETWORK_PROGRAM,
                               .FilesProgram = ZEM_FILES_PROGRAM};
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        std::string_view arg = argv[i];
        if (arg == "--attach") {
            o.AttachPath = argv[i + 1];
        } else if (arg == "--nic") {
            auto nic = host::wire::ParseNicSpec(argv[i + 1]);
            if (!nic) {
                fmt::print(stderr, "zem net: {}\n", nic.error());
                return 2;
            }
            o.Nics.push_back(*nic);
        } else {
            break;
        }
    }
    o.Command.assign(argv + i, argv + argc);
    // Checked here too, so that a mistyped command boots nothing.
    if (auto c = host::net::ParseCommand(o.Command); !c) {
        fmt::print(stderr, "zem net: {}\n{}", c.error(), host::net::Usage());
        return 2;
    }
    auto status = host::net::Launch(o);
    if (!status) {
        fmt::print(stderr, "zem net: {}\n", status.error());
        return 1;
    }
    return *status;
}
