// zem's own commands for the apps of a running system (`zem apps list`,
// `zem apps launch`) reach it through its attach socket: the request
// "launcher" (kLauncherRequest) gives a channel on which each command gets
// one reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "host/up/launcher.h"
#include "platform/json.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::up {

struct AppsCommand {
    std::string Op;  // "list" or "launch"
    std::string App;
    std::vector<std::string> Args;
};

// One installed app as the launcher shows it.
struct AppRow {
    std::string Name;
    std::string Title;
    std::string Version;  // the version's label ("image" for an app of the system image)
    bool Bundled = false;
    bool operator==(const AppRow&) const = default;
};

struct AppsAnswer {
    std::vector<AppRow> Apps;  // "list"
    int64_t Process = 0;       // "launch": the app's process
    std::string Error;
};

// The registry as rows: the manifests the launcher received, with the
// version and origin the application service keeps in `registryFile`.
std::vector<AppRow> Rows(const std::vector<manifest::Manifest>& manifests, const std::filesystem::path& registryFile);

// Serves one client's launcher channel (taken over) until it closes.
void ServeAppsCommands(zem::OwnedHandle channel, Launcher& launcher, const std::filesystem::path& registryFile);

// The client side: one command and its answer.
platform::Result<AppsAnswer> Call(zem::Channel channel, const AppsCommand& command);

}  // namespace host::up

template <>
struct platform::json::Fields<host::up::AppsCommand> {
    using C = host::up::AppsCommand;
    static constexpr auto list = std::make_tuple(Field("op", &C::Op), Field("app", &C::App, OmitEmpty),
                                                 Field("args", &C::Args, OmitEmpty));
};
template <>
struct platform::json::Fields<host::up::AppRow> {
    using R = host::up::AppRow;
    static constexpr auto list = std::make_tuple(Field("name", &R::Name), Field("title", &R::Title),
                                                 Field("version", &R::Version), Field("bundled", &R::Bundled));
};
template <>
struct platform::json::Fields<host::up::AppsAnswer> {
    using A = host::up::AppsAnswer;
    static constexpr auto list = std::make_tuple(Field("apps", &A::Apps, OmitEmpty),
                                                 Field("process", &A::Process, OmitEmpty),
                                                 Field("error", &A::Error, OmitEmpty));
};
