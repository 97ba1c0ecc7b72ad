// Start-up handles of the Linux stand-in: the spawner lists the child's handle
// numbers, in position order, in startupHandlesEnv ("3,4,5"); call 24 reports
// that list. A malformed list counts as no handles.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace host::kernel {

inline constexpr const char* startupHandlesEnv = "ZEM_STARTUP_HANDLES";

std::vector<uint32_t> ParseStartupHandles(std::string_view text);

}  // namespace host::kernel
