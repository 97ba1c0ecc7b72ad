/*
 * Reads and writes whole files, with failures returned as errors that name the path and the
 * system's reason. A write goes to a neighbouring ".new" file that is renamed over the target at
 * the end, so readers of the path see the old content or the new, never a half.
 */
#include "host/repo/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/fd.h"

namespace repo {

namespace {

platform::Error systemError(std::string_view what, const std::filesystem::path& path) {
    return platform::Error::New(fmt::format("{} {}: {}", what, path.string(), strerror(errno)));
}

}  // namespace

platform::Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) {
    platform::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return platform::Fail(systemError("reading", path));
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd.Get(), buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Fail(systemError("reading", path));
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

platform::Status WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode) {
    std::filesystem::path tmp = path;
    // Appended to the full name, so the file stays in the same directory, where rename can replace
    // the target in one step.
    tmp += ".new";
    platform::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.Valid()) return platform::Fail(systemError("writing", tmp));
    fchmod(fd.Get(), mode);  // the umask does not decide who may read a key
    size_t done = 0;
    while (done < data.size()) {
        // A write may take fewer bytes than asked; `done` carries on from there.
        ssize_t n = write(fd.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::Fail(systemError("writing", tmp));
        done += size_t(n);
    }
    // Release hands the descriptor over, so it is closed once and an error reported only at close
    // still stops the rename.
    if (close(fd.Release()) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
        return platform::Fail(systemError("writing", path));
    return platform::Ok();
}

platform::Status WriteFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    return WriteFile(path, platform::Bytes(text), mode);
}

}  // namespace repo
