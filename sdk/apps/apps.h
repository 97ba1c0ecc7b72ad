// The apps protocol: what apps with the "apps" permission (a store, a
// settings app) and the application service say to each other on a
// client's channel. The client sends a Request; the service answers each
// with exactly one Reply, in order. One JSON object per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "sdk/files/system.h"

namespace apps {

// The most bytes of one request; the connection message (the client's
// manifest) may be up to maxManifestMessage.
inline constexpr size_t maxRequest = 4096;
inline constexpr size_t maxManifestMessage = 65536;

// The requests' operations.
inline constexpr std::string_view opList = "list";
inline constexpr std::string_view opCheck = "check";
inline constexpr std::string_view opInstall = "install";
inline constexpr std::string_view OpRemove = "remove";
inline constexpr std::string_view opStream = "stream";
inline constexpr std::string_view OpSystem = "system";
inline constexpr std::string_view OpSystemKeep = "system-keep";
inline constexpr std::string_view opSystemUpdate = "system-update";

struct Request {
    std::string Op;
    std::string Name;   // an app's or a stream's name
    int64_t Count = 0;  // "system-keep"
};

// An app as a client sees it: installed, offered on the device's stream, or
// both.
struct App {
    std::string Name;
    std::string Title;
    std::string Summary;
    std::string Installed;         // the installed version's label
    int64_t InstalledVersion = 0;
    bool Bundled = false;          // the installed copy came with the system image
    std::string Latest;            // the newest version on the stream, its label
    int64_t LatestVersion = 0;
    int64_t Size = 0;              // its package's length
    std::vector<std::string> Permissions;

    // Whether an update is offered: installed, and a newer version offered.
    bool Update() const { return !Installed.empty() && LatestVersion > InstalledVersion; }
    bool operator==(const App&) const = default;
};

// The system's status: the file service's system information, the stream,
// and the newest release offered.
struct System {
    bool Installed = false;
    files::SystemImage Running;
    int64_t Keep = 0;
    std::vector<files::SystemImage> Images;
    std::string Channel;
    std::optional<files::SystemImage> Latest;
    int64_t Size = 0;
};

struct Reply {
    std::string Error;
    std::vector<App> Apps;
    platform::Time Checked{};
    bool Stale = false;
    std::optional<apps::System> System;
    std::string Stream;
};

// The JSON text of a record.
template <class T>
std::string Marshal(const T& record) {
    return platform::json::Marshal(record);
}

}  // namespace apps

template <>
struct platform::json::Fields<apps::Request> {
    using R = apps::Request;
    static constexpr auto list = std::make_tuple(Field("op", &R::Op), Field("name", &R::Name, omitEmpty),
                                                 Field("count", &R::Count, omitEmpty));
};
template <>
struct platform::json::Fields<apps::App> {
    using A = apps::App;
    static constexpr auto list = std::make_tuple(
        Field("name", &A::Name), Field("title", &A::Title), Field("summary", &A::Summary, omitEmpty),
        Field("installed", &A::Installed, omitEmpty), Field("installedVersion", &A::InstalledVersion, omitEmpty),
        Field("bundled", &A::Bundled, omitEmpty), Field("latest", &A::Latest, omitEmpty),
        Field("latestVersion", &A::LatestVersion, omitEmpty), Field("size", &A::Size, omitEmpty),
        Field("permissions", &A::Permissions, omitEmpty));
};
template <>
struct platform::json::Fields<apps::System> {
    using S = apps::System;
    static constexpr auto list = std::make_tuple(
        Field("Installed", &S::Installed), Field("Running", &S::Running), Field("Keep", &S::Keep),
        Field("Images", &S::Images), Field("channel", &S::Channel), Field("latest", &S::Latest, omitEmpty),
        Field("size", &S::Size, omitEmpty));
};
template <>
struct platform::json::Fields<apps::Reply> {
    using R = apps::Reply;
    static constexpr auto list = std::make_tuple(
        Field("error", &R::Error, omitEmpty), Field("apps", &R::Apps, omitEmpty),
        Field("checked", &R::Checked, omitEmpty), Field("stale", &R::Stale, omitEmpty),
        Field("system", &R::System, omitEmpty), Field("stream", &R::Stream, omitEmpty));
};
