/*
 * Reads and changes the system partition through requests on a file-service connection. The
 * functions ending in On do the work on a given Conn; the others take the mounted connection and
 * fail with ENOSYS when there is none. An install must go in the order begin, writes at rising
 * offsets, end, and the first error stops it, so a broken transfer is not ended.
 */
#include "sdk/files/system.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "platform/encoding.h"
#include "sdk/files/mount.h"
#include "sdk/files/posix_error.h"

namespace files {

std::string Sha256Hex(std::span<const uint8_t> data) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return platform::HexEncode(digest);
}

platform::Result<SystemInfo> SystemOn(Conn& conn) {
    Answer a = conn.Call(Request{.Op = OpSystem});
    TRY(a.Err);
    // text only views the answer's bytes, so it is parsed while a is alive.
    std::string_view text(reinterpret_cast<const char*>(a.Data.data()), a.Data.size());
    return platform::json::Unmarshal<SystemInfo>(text);
}

platform::Status SetSystemKeepOn(Conn& conn, uint32_t n) {
    return conn.Call(Request{.Op = OpSystemKeep, .Count = n}).Err;
}

platform::Status InstallSystemOn(Conn& conn, int64_t version, std::string_view name,
                                 std::span<const uint8_t> image) {
    // Checked before the cast to Count below: 4 GiB would wrap to an announced length of 0.
    if (image.size() > std::numeric_limits<uint32_t>::max()) return platform::Fail(Errno(EFBIG));
    std::string digest = Sha256Hex(image);
    // The version travels in Offset and the digest in Path2.
    TRY(conn.Call(Request{.Op = OpSystemBegin,
                          .Offset = version,
                          .Count = static_cast<uint32_t>(image.size()),
                          .Path = name,
                          .Path2 = digest})
            .Err);
    // An empty image skips the loop.
    for (size_t at = 0; at < image.size(); at += MaxData) {
        std::span<const uint8_t> chunk = image.subspan(at, std::min(MaxData, image.size() - at));
        TRY(conn.Call(Request{.Op = OpSystemWrite, .Offset = static_cast<int64_t>(at), .Data = chunk}).Err);
    }
    return conn.Call(Request{.Op = OpSystemEnd}).Err;
}

platform::Result<SystemInfo> System() {
    auto conn = MountedConn();
    if (!conn) return platform::Fail(Errno(ENOSYS));
    return SystemOn(*conn);
}

platform::Status SetSystemKeep(uint32_t n) {
    auto conn = MountedConn();
    if (!conn) return platform::Fail(Errno(ENOSYS));
    return SetSystemKeepOn(*conn, n);
}

platform::Status InstallSystem(int64_t version, std::string_view name, std::span<const uint8_t> image) {
    auto conn = MountedConn();
    if (!conn) return platform::Fail(Errno(ENOSYS));
    return InstallSystemOn(*conn, version, name, image);
}

}  // namespace files
