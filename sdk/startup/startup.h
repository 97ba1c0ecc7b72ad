// A program's arguments and named handles, from its start-up message. The
// message is read once, by the first call of Args or Handle from any task;
// concurrent first callers all wait for that one read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/zem/handle.h"

namespace startup {

// The program's arguments; empty when there is no start-up message.
const std::vector<std::string>& Args();

// The handle attached to the start-up message under `name`, if any.
std::optional<zem::Handle> Handle(std::string_view name);

}  // namespace startup
