// The HTML reader: one forward scan that reduces a page to a Document. It
// builds no tree and never looks at attributes, styles or scripts: block
// elements end the block being collected, the content of hidden elements is
// dropped, and every other tag joins the text on both sides of it. Whatever
// the input, it returns a Document (possibly empty), in time linear in the
// page's length.
#pragma once

#include <string_view>

#include "cmd/web/document.h"

namespace web {

// The page's bytes as they are, taken as UTF-8 (no character-set
// conversion). Safe to call from any task.
Document read(std::string_view page);

}  // namespace web
