// Cutting a line of text to a width: what does not fit gives way to "…".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "glide/face.h"

namespace ui {

// s when it is at most `width` pixels wide in face f; otherwise its longest
// start that fits followed by "…", cut between characters (never inside a
// UTF-8 sequence) and without the white space before the cut. Empty when not
// even "…" fits.
std::string Ellipsize(glide::Face& f, std::string_view s, std::ptrdiff_t width);

}  // namespace ui
