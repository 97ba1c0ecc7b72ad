// Character references in text, decoded as the HTML standard decodes them
// outside attributes: named references from the standard's table (the longest
// name that matches; legacy names also without their ";"), and decimal and
// hexadecimal numeric references, with the standard's replacements for code
// points that cannot stand (zero, surrogates, beyond U+10FFFF) and for the
// C1 controls that legacy pages meant as Windows-1252 characters. Anything
// that is no reference stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends `text` with its references decoded to `out`.
void AppendDecoded(std::string& out, std::string_view text);

inline std::string DecodeReferences(std::string_view text) {
    std::string out;
    AppendDecoded(out, text);
    return out;
}

}  // namespace web
