/*
 * Holds the parsed start-up message for the life of the process: Args and Handle share one guarded
 * read, and a read that failed is kept as an empty result, not tried again.
 */
#include "sdk/startup/startup.h"

#include <mutex>

#include "sdk/startup/message.h"

namespace startup {
namespace {

// Read under the once-only guard, then only read.
const Named& named() {
    static std::once_flag once;
    static Named value;
    std::call_once(once, [] {
        std::vector<zem::Handle> handles = zem::StartupHandles();
        value = ReadMessage(handles);
    });
    return value;
}

}  // namespace

const std::vector<std::string>& Args() { return named().Args; }

std::optional<zem::Handle> Handle(std::string_view name) {
    const Named& n = named();
    auto it = n.Handles.find(std::string(name));
    if (it == n.Handles.end()) return std::nullopt;
    return it->second;
}

}  // namespace startup
