#include "cmd/apps/service.h"

#include <cstdio>
#include <cstdlib>

namespace apps {

void FatalText(std::string_view text) {
    std::fflush(stdout);
    fmt::print(stderr, "apps: {}\n", text);
    std::fflush(stderr);
    std::_Exit(1);  // tasks may still run: the process simply ends
}

// One write per line, so that lines of concurrent tasks never interleave.
void LogError(std::string_view text) { fmt::print(stderr, "apps: {}\n", text); }
void LogProgress(std::string_view text) { fmt::print(stdout, "apps: {}\n", text); }

}  // namespace apps
