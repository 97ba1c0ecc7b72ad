#include "platform/task.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace platform {

void Go(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "platform: cannot start a task: %s\n", e.what());
        std::_Exit(1);
    }
}

}  // namespace platform
