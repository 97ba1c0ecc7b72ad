// Text in double quotes with backslash escapes: the %q form of the system's
// messages ("manifest: bad name \"a/b\"").
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `s` in double quotes. Quotes and backslashes are escaped; control
// characters become \a \b \f \n \r \t \v or \xNN; other characters that do
// not print (C1 controls, invisible formatting and separator characters,
// private-use and non-characters) become \uNNNN or \UNNNNNNNN; each byte
// that is not part of valid UTF-8 becomes \xNN. Everything else is kept.
std::string Quote(std::string_view s);

}  // namespace platform
