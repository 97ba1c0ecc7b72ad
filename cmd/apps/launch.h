// Launching apps for the launcher: the registry message out on the launch
// channel, launch requests in, and each start through the spawner.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/apps/service.h"
#include "platform/json.h"
#include "platform/result.h"

namespace apps {

// The most arguments a launch request may carry.
inline constexpr size_t maxLaunchArgs = 16;
// The largest launch request.
inline constexpr size_t launchRequestSize = 4096;

struct LaunchRequest {
    std::string App;
    std::vector<std::string> Args;
};

// The launch request in `message`, or why it is not one.
platform::Result<LaunchRequest> DecodeLaunch(std::string_view message);

// The registry message: the manifests of every installed app sorted by name,
// as a JSON array ("[]" for none).
std::string RegistryMessage(Service& s);

// Sends the registry message on the launch channel; a failure is logged.
void sendRegistry(Service& s);

// Serves the launch channel for ever: each good request starts its app on a
// task of its own. Losing the channel ends the service.
[[noreturn]] void serveLaunch(Service& s);

// Starts one installed app through the spawner.
platform::Status start(Service& s, std::string_view name, const std::vector<std::string>& args);

}  // namespace apps

template <>
struct platform::json::Fields<apps::LaunchRequest> {
    using L = apps::LaunchRequest;
    static constexpr auto list = std::make_tuple(Field("app", &L::App), Field("args", &L::Args, omitEmpty));
};
