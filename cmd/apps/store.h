// Storing an app's files with its registry entry, and removing an app.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmd/apps/service.h"
#include "platform/result.h"
#include "update/package.h"

namespace apps {

// Stores the app's four files in the entry's folder and the entry in the
// registry (saved); the folder of the entry it replaces goes.
platform::Status put(Service& s, const update::AppFiles& a, int64_t version, std::string_view label, bool bundled,
                     std::string_view hash);

// Takes the app out of the registry (saved) and deletes its folder.
platform::Status remove(Service& s, std::string_view name);

}  // namespace apps
