// Word wrapping: words joined with single spaces into lines no wider than a
// given width in one face.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glide/face.h"

namespace ui {

// The lines of `words` in face f, each as wide as `width` pixels at most: a
// line takes the next word (after one space) while it fits, and a word wider
// than `width` stands alone, never split. No words make one empty line.
//
// Each word is measured once: a candidate line's width is the line's advance,
// the joining space's and the word's, with the kerning where they meet, which
// is what measuring the whole candidate would give.
std::vector<std::string> WrapWords(glide::Face& f, std::span<const std::string_view> words, std::ptrdiff_t width);

}  // namespace ui
