/*
 * Formats a finished fetch as one line, with the body's size scaled to a readable unit on the way.
 */
#include "host/net/status_line.h"

#include <chrono>

#include <fmt/format.h>

namespace host::net {

std::string SizeText(uint64_t n) {
    if (n >= 1048576) return fmt::format("{:.1f} MB", double(n) / 1048576);
    if (n < 1024) return fmt::format("{} bytes", n);
    // Whole KB, rounded down: 2047 bytes give "1 KB", and 1048575 give "1023 KB".
    return fmt::format("{} KB", n / 1024);
}

std::string StatusLine(const platform::http::Response& r, platform::Duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return fmt::format("{} · {} · {} · {} · {:.1f} s", r.Host, r.StatusText(), SizeText(r.BodyBytes),
                       r.TLS ? "encrypted" : "not encrypted", seconds);
}

}  // namespace host::net
