/*
 * Keeps an ordered list of mount points and finds the one that serves a path. Mount stores points
 * in the form CleanPath gives, and Find compares plain text, so its caller must clean the path the
 * same way first. A shared lock lets lookups run side by side while Mount has the table to itself.
 */
#include "sdk/files/mount_table.h"

#include <cerrno>
#include <mutex>

#include "sdk/files/posix_error.h"

namespace files {

std::string CleanPath(std::string_view path) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // "/a/./b//../c" gives "/a/c", and "/.." gives "/". In the relative "../a/../..", the
            // second ".." removes a and the third is kept, giving "../..".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);  // a relative path keeps leading ".."
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

platform::Status MountTable::Mount(std::string_view point, std::shared_ptr<FileSystem> fs) {
    if (point.empty() || point[0] != '/' || point.find('\0') != std::string_view::npos) {
        return platform::Fail(Errno(EINVAL));
    }
    std::string clean = CleanPath(point);
    std::unique_lock lock(mu_);
    for (auto& [p, mounted] : mounts_) {
        if (p == clean) {
            // Routes handed out earlier hold their own reference, so operations under way finish
            // on the old file system.
            mounted = std::move(fs);
            return platform::Ok();
        }
    }
    mounts_.emplace_back(std::move(clean), std::move(fs));
    return platform::Ok();
}

std::optional<Route> MountTable::Find(std::string_view path) const {
    std::shared_lock lock(mu_);
    for (const auto& [point, fs] : mounts_) {
        if (path == point) return Route{fs, "."};
        // The root already ends in a slash, so the test below, which wants one right after the
        // point, would miss "/etc".
        if (point == "/") return Route{fs, std::string(path.substr(1))};
        // The slash test keeps "/database" from matching a mount at "/data"; "/data/x" passes and
        // yields "x".
        if (path.size() > point.size() && path.starts_with(point) && path[point.size()] == '/') {
            return Route{fs, std::string(path.substr(point.size() + 1))};
        }
    }
    return std::nullopt;
}

std::vector<std::string> MountTable::Points() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [point, fs] : mounts_) out.push_back(point);
    return out;
}

}  // namespace files
