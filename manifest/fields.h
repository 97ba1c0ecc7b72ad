// The rules for single values of a manifest: names, URL schemes, file types
// and colours.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "glide/colour.h"

namespace manifest {

// The longest app name, in bytes.
inline constexpr size_t maxName = 64;

// An app name names a folder of the application service's store: it must
// not be empty, ".", "..", hold "/" or a zero byte, or be longer than
// maxName bytes. Spaces and capitals are fine.
bool ValidName(std::string_view name);

// A URL scheme: 1 to 32 bytes, a lower-case ASCII letter first, then
// lower-case letters, digits, "+", "-" and ".".
bool ValidScheme(std::string_view text);

// A file type: a file-name extension with its dot, 2 to 16 bytes, lower-case
// ASCII letters and digits after the dot.
bool validType(std::string_view text);

// "#" and exactly six hexadecimal digits (either case, nothing else): the
// opaque colour with that red, green and blue. Otherwise nothing.
std::optional<glide::Colour> ParseColour(std::string_view text);

}  // namespace manifest
