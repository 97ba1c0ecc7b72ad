// zem-compositor: the compositor stand-in's network half. Its first start-up
// handle is the network service's status channel: it shows each status
// report as an indicator line and answers the service's questions by the
// policy of --network-answer (ask: a prompt on the terminal).
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/compositor/network_indicator.h"
#include "sdk/zem/handle.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string_view answer = "ask";
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "--network-answer" && i + 1 < argc) {
            answer = argv[++i];
        } else {
            fmt::print(stderr, "usage: zem-compositor [--network-answer allow|deny|ask]\n");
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
