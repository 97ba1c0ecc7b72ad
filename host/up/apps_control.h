// zem's launch command (`zem apps launch`) reaches a running system's
// launcher through its attach socket: the request "launcher"
// (launcherRequest) gives a channel on which each command gets one reply.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "host/up/launcher.h"
#include "platform/json.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::up {

struct AppsCommand {
    std::string Op;  // "launch"
    std::string App;
    std::vector<std::string> Args;
};

struct AppsAnswer {
    int64_t Process = 0;  // the app's process
    std::string Error;
};

// Serves one client's launcher channel (taken over) until it closes.
void ServeAppsCommands(zem::OwnedHandle channel, Launcher& launcher);

// The client side: one command and its answer.
platform::Result<AppsAnswer> Call(zem::Channel channel, const AppsCommand& command);

}  // namespace host::up

template <>
struct platform::json::Fields<host::up::AppsCommand> {
    using C = host::up::AppsCommand;
    static constexpr auto list = std::make_tuple(Field("op", &C::Op), Field("app", &C::App, omitEmpty),
                                                 Field("args", &C::Args, omitEmpty));
};
template <>
struct platform::json::Fields<host::up::AppsAnswer> {
    using A = host::up::AppsAnswer;
    static constexpr auto list = std::make_tuple(Field("process", &A::Process, omitEmpty),
                                                 Field("error", &A::Error, omitEmpty));
};
