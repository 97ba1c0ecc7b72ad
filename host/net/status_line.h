// The one-line summary of a finished fetch, as the web reader shows it under
// its address row: "host · 200 OK · 1.5 MB · encrypted · 0.3 s".
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/http/client.h"

namespace host::net {

// A byte count as people read it: "512 bytes", "3 KB", "1.5 MB".
std::string SizeText(uint64_t n);

// The status line of `r`, fetched in `elapsed`.
std::string StatusLine(const platform::http::Response& r, platform::Duration elapsed);

}  // namespace host::net
