// The reason an app gives when it asks for something, made fit to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace manifest {

// The most bytes of a cleaned reason.
inline constexpr size_t MaxReason = 160;

// `text` with every run of white space (any Unicode white space) made one
// space and none at either end. When that is longer than MaxReason bytes it
// is cut to at most 157 bytes, never inside a UTF-8 character, and "…"
// follows, so the result is at most MaxReason bytes.
std::string CleanReason(std::string_view text);

}  // namespace manifest
