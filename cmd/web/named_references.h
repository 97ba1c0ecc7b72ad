// The HTML standard's table of named character references: each name as it
// follows the "&" (with its ";", or without one for the legacy names that
// may end there) and the text it stands for, UTF-8. Sorted by name, byte by
// byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

struct NamedReference {
    std::string_view Name;
    std::string_view Text;
};

extern const NamedReference namedReferences[];
extern const size_t namedReferenceCount;

}  // namespace web
