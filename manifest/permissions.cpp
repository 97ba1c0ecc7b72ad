/*
 * Looks names up in the header's fixed lists by linear search; an empty string matches none.
 */
#include "manifest/permissions.h"

#include <algorithm>

namespace manifest {

bool IsKnown(std::string_view permission) { return std::ranges::find(Known, permission) != Known.end(); }

bool IsService(std::string_view name) { return std::ranges::find(Services, name) != Services.end(); }

}  // namespace manifest
