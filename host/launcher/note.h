// What zem tells the launcher program beside the registry messages: an app
// the person opened that did not start, and why (the application service's
// or the spawner's reason). A registry message is a JSON array; a note is a
// JSON object.
#pragma once

#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct LaunchNote {
    std::string App;
    std::string Error;
    bool operator==(const LaunchNote&) const = default;
};

}  // namespace launcher

template <>
struct platform::json::Fields<launcher::LaunchNote> {
    using N = launcher::LaunchNote;
    static constexpr auto list = std::make_tuple(Field("app", &N::App), Field("error", &N::Error));
};
