// zem-compositor: the compositor stand-in's command-line side.
//
//   zem-compositor ui [--socket PATH] COMMAND...   one command to the running
//       compositor's control socket (see control.h); prints its output
//   zem-compositor [--network-answer allow|deny|ask]   the network half alone:
//       its first start-up handle is the network service's status channel
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/compositor/control.h"
#include "host/compositor/network_indicator.h"
#include "sdk/zem/handle.h"

namespace {

int ui(int argc, char** argv) {
    std::string path = host::compositor::DefaultControlPath();
    int i = 2;
    if (i + 1 < argc && std::string_view(argv[i]) == "--socket") {
        path = argv[i + 1];
        i += 2;
    }
    std::string line;
    for (; i < argc; i++) line += (line.empty() ? "" : " ") + std::string(argv[i]);
    if (line.empty()) {
        fmt::print(stderr, "usage: zem ui [--socket PATH] COMMAND...\n");
        return 2;
    }
    auto out = host::compositor::Command(path, line);
    if (!out) {
        fmt::print(stderr, "zem ui: {}\n", out.error());
        return 1;
    }
    fmt::print("{}", *out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string_view(argv[1]) == "ui") return ui(argc, argv);
    std::string_view answer = "ask";
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "--network-answer" && i + 1 < argc) {
            answer = argv[++i];
        } else {
            fmt::print(stderr, "usage: zem-compositor [--network-answer allow|deny|ask]\n"
                               "       zem-compositor ui [--socket PATH] COMMAND...\n");
            return 2;
        }
    }
    auto policy = host::compositor::ParseAnswerPolicy(answer);
    if (!policy) {
        fmt::print(stderr, "compositor: {}\n", policy.error());
        return 2;
    }
    auto handles = zem::StartupHandles();
    if (handles.empty()) {
        fmt::print(stderr, "compositor: no status channel\n");
        return 1;
    }
    host::compositor::ServeNetwork(handles[0], {.policy = *policy, .readLine = host::compositor::TerminalLine});
    return 0;
}
