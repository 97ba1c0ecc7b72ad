// White space as text is split into words: every character with the Unicode
// White_Space property, in UTF-8. Bytes that are not valid UTF-8 are never
// white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The length in bytes of the white-space character at `at`, or 0 when
// there is none there.
size_t WhiteSpaceAt(std::string_view text, size_t at);

// Whether `text` holds at least one character that is not white space.
bool HasWords(std::string_view text);

// The words of `text`, split at runs of white space.
std::vector<std::string_view> SplitWords(std::string_view text);

// Appends the words of `text` to `out`, joined by single spaces.
void AppendCollapsed(std::string& out, std::string_view text);

}  // namespace web
