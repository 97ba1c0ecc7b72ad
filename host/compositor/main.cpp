// zem-compositor: the compositor's command-line side. The compositor itself
// (both halves, headless or in a window) runs in one place only, inside the
// system that zem up boots (host/up), so this program only talks to it:
//
//   zem-compositor ui [--socket PATH] COMMAND...   one command to the running
//       compositor's control socket (see control.h); prints its output
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/compositor/control.h"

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
    fmt::print(stderr, "usage: zem-compositor ui [--socket PATH] COMMAND...\n"
                       "(the compositor itself runs inside zem up, beside the services it serves)\n");
    return 2;
}
