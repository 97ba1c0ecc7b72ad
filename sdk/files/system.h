// The system partition, reached through the file service: which system runs,
// which images are stored, how many previous systems to keep, and streaming
// a new image to the service.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "sdk/files/conn.h"

namespace files {

struct SystemImage {
    int64_t Version = 0;
    std::string Name;
    // As the service reports it; "bad" marks an image that must not be
    // considered.
    std::string State;
};

struct SystemInfo {
    // False when the system was started from removable or development media
    // and has no system partition to update.
    bool Installed = false;
    SystemImage Running;
    int64_t Keep = 0;
    std::vector<SystemImage> Images;
};

// The system information (ENOSYS when Mount was never called).
platform::Result<SystemInfo> System();
// Keeps n previous systems (the caller keeps n between 0 and 16).
platform::Status SetSystemKeep(uint32_t n);
// Streams a new system image to the service in MaxData pieces, with its
// length and SHA-256 digest for the service to check. An image of 4 GiB or
// more cannot be announced: EFBIG, nothing sent.
platform::Status InstallSystem(int64_t version, std::string_view name, std::span<const uint8_t> image);

// The same on a given connection.
platform::Result<SystemInfo> SystemOn(Conn& conn);
platform::Status SetSystemKeepOn(Conn& conn, uint32_t n);
platform::Status InstallSystemOn(Conn& conn, int64_t version, std::string_view name,
                                 std::span<const uint8_t> image);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace files

// JSON keys are the field names themselves.
template <>
struct platform::json::Fields<files::SystemImage> {
    static constexpr auto list = std::make_tuple(platform::json::Field("Version", &files::SystemImage::Version),
                                                 platform::json::Field("Name", &files::SystemImage::Name),
                                                 platform::json::Field("State", &files::SystemImage::State));
};

template <>
struct platform::json::Fields<files::SystemInfo> {
    static constexpr auto list = std::make_tuple(platform::json::Field("Installed", &files::SystemInfo::Installed),
                                                 platform::json::Field("Running", &files::SystemInfo::Running),
                                                 platform::json::Field("Keep", &files::SystemInfo::Keep),
                                                 platform::json::Field("Images", &files::SystemInfo::Images));
};
