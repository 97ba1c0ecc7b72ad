// Repository metadata: the signed envelope every metadata file shares, the
// content records of the four roles, file naming, and the release-stream
// rule. Every record is read leniently (keys in any letter case, unknown
// keys ignored); the envelope keeps the "signed" value's bytes exactly as
// they stand in the file, since signatures are made over those bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace update {

// How long a repository makes each kind of file valid when it signs it.
inline constexpr std::chrono::hours RootLife{365 * 24};
inline constexpr std::chrono::hours TargetsLife{90 * 24};
inline constexpr std::chrono::hours SnapshotLife{30 * 24};
inline constexpr std::chrono::hours TimestampLife{7 * 24};

struct Signature {
    std::string KeyID;
    std::string Sig;  // the 80-byte signature record in hexadecimal
    bool operator==(const Signature&) const = default;
};

struct Metadata {
    platform::json::Raw Signed;
    std::vector<Signature> Signatures;
};

// The keys every signed content starts with.
struct Header {
    std::string Type;
    int64_t Version = 0;
    platform::Time Expires{};
    bool operator==(const Header&) const = default;
};

struct Role {
    std::vector<std::string> KeyIDs;
    int64_t Threshold = 0;
    bool operator==(const Role&) const = default;
};

struct Root {
    update::Header Header;
    std::map<std::string, std::string> Keys;  // key ID -> public key, 64 hex digits
    std::map<std::string, Role> Roles;
    bool operator==(const Root&) const = default;
};

struct FileMeta {
    int64_t Version = 0;
    int64_t Length = 0;
    std::string SHA256;
    bool operator==(const FileMeta&) const = default;
};

struct Timestamp {
    update::Header Header;
    FileMeta Snapshot;
    bool operator==(const Timestamp&) const = default;
};

struct Snapshot {
    update::Header Header;
    std::map<std::string, FileMeta> Meta;  // "apps.json", "system.json"
    bool operator==(const Snapshot&) const = default;
};

struct Target {
    std::string Path;
    int64_t Length = 0;
    std::string SHA256;
    bool operator==(const Target&) const = default;
};

struct AppVersion {
    int64_t Version = 0;
    std::string Name;
    std::string Stream;
    Target Package;
    std::vector<std::string> Permissions;
    int64_t MinSystem = 0;
    bool operator==(const AppVersion&) const = default;
};

struct App {
    std::string Title;
    std::string Summary;
    std::vector<AppVersion> Versions;

    // The version with the greatest number among those a device following
    // `stream` is offered (the first in list order on a tie), if any.
    std::optional<AppVersion> LatestOn(std::string_view stream) const;
    bool operator==(const App&) const = default;
};

// The content of "apps" metadata (the type takes "Record" beside its member
// Apps).
struct AppsRecord {
    update::Header Header;
    std::map<std::string, App> Apps;
    bool operator==(const AppsRecord&) const = default;
};

struct Release {
    std::string Channel;
    std::string Arch;
    int64_t Version = 0;
    std::string Name;
    Target Image;
    platform::Time Released{};
    std::map<std::string, Target> Downloads;
    bool operator==(const Release&) const = default;
};

struct System {
    update::Header Header;
    std::vector<Release> Releases;
    bool operator==(const System&) const = default;
};

// The repository file name of a versioned file: "3.snapshot.json".
std::string Versioned(int64_t version, std::string_view name);

// "development" for exactly "development", otherwise "release".
std::string Stream(std::string_view s);

// Whether a device following `stream` is offered an item published on `s`:
// release items reach everybody, development items only development devices.
bool Follows(std::string_view stream, std::string_view s);

// The purpose under which a role's metadata signatures are made.
std::string purpose(std::string_view role);

}  // namespace update

namespace platform::json {

template <>
struct Fields<update::Signature> {
    static constexpr auto list =
        std::make_tuple(Field("keyid", &update::Signature::KeyID), Field("sig", &update::Signature::Sig));
};
template <>
struct Fields<update::Metadata> {
    static constexpr auto list = std::make_tuple(Field("signed", &update::Metadata::Signed),
                                                 Field("signatures", &update::Metadata::Signatures));
};
template <>
struct Fields<update::Header> {
    static constexpr auto list = std::make_tuple(Field("type", &update::Header::Type),
                                                 Field("version", &update::Header::Version),
                                                 Field("expires", &update::Header::Expires));
};
template <>
struct Fields<update::Role> {
    static constexpr auto list = std::make_tuple(Field("keyids", &update::Role::KeyIDs),
                                                 Field("threshold", &update::Role::Threshold));
};
template <>
struct Fields<update::Root> {
    static constexpr auto list = std::make_tuple(Embed(&update::Root::Header), Field("keys", &update::Root::Keys),
                                                 Field("roles", &update::Root::Roles));
};
template <>
struct Fields<update::FileMeta> {
    static constexpr auto list = std::make_tuple(Field("version", &update::FileMeta::Version),
                                                 Field("length", &update::FileMeta::Length),
                                                 Field("sha256", &update::FileMeta::SHA256));
};
template <>
struct Fields<update::Timestamp> {
    static constexpr auto list = std::make_tuple(Embed(&update::Timestamp::Header),
                                                 Field("snapshot", &update::Timestamp::Snapshot));
};
template <>
struct Fields<update::Snapshot> {
    static constexpr auto list =
        std::make_tuple(Embed(&update::Snapshot::Header), Field("meta", &update::Snapshot::Meta));
};
template <>
struct Fields<update::Target> {
    static constexpr auto list = std::make_tuple(Field("path", &update::Target::Path),
                                                 Field("length", &update::Target::Length),
                                                 Field("sha256", &update::Target::SHA256));
};
template <>
struct Fields<update::AppVersion> {
    static constexpr auto list = std::make_tuple(
        Field("version", &update::AppVersion::Version), Field("name", &update::AppVersion::Name),
        Field("stream", &update::AppVersion::Stream, omitEmpty), Field("package", &update::AppVersion::Package),
        Field("permissions", &update::AppVersion::Permissions, omitEmpty),
        Field("minSystem", &update::AppVersion::MinSystem, omitEmpty));
};
template <>
struct Fields<update::App> {
    static constexpr auto list = std::make_tuple(Field("title", &update::App::Title),
                                                 Field("summary", &update::App::Summary, omitEmpty),
                                                 Field("versions", &update::App::Versions));
};
template <>
struct Fields<update::AppsRecord> {
    static constexpr auto list =
        std::make_tuple(Embed(&update::AppsRecord::Header), Field("apps", &update::AppsRecord::Apps));
};
template <>
struct Fields<update::Release> {
    static constexpr auto list = std::make_tuple(
        Field("channel", &update::Release::Channel), Field("arch", &update::Release::Arch),
        Field("version", &update::Release::Version), Field("name", &update::Release::Name),
        Field("image", &update::Release::Image), Field("released", &update::Release::Released, omitEmpty),
        Field("downloads", &update::Release::Downloads, omitEmpty));
};
template <>
struct Fields<update::System> {
    static constexpr auto list =
        std::make_tuple(Embed(&update::System::Header), Field("releases", &update::System::Releases));
};

}  // namespace platform::json
