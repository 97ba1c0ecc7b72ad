// The mount table of the file layer: which file system serves which path.
//
// Paths are matched in their cleaned absolute form, so "/data/../data/x",
// "/data//x" and "/data/./x" all reach the file system mounted at /data as
// "x". A path matches a mount point when it equals it or lies below it; the
// first matching mount, in the order of mounting, wins.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "sdk/files/file_system.h"

namespace files {

// The lexically cleaned form of an absolute path: repeated slashes joined,
// "." components dropped, ".." taking away the component before it (and
// staying at "/" at the top), no trailing slash. A relative path is cleaned
// the same way, keeps the ".." it cannot take away, and is "." when nothing
// is left.
std::string CleanPath(std::string_view path);

// Where a path leads: the file system and the name below its mount point
// (no leading "/", "." for the mount point itself).
struct Route {
    std::shared_ptr<FileSystem> Fs;
    std::string Name;
};

class MountTable {
public:
    // Mounts fs at `point`, an absolute path (cleaned here). Mounting again
    // at a point already in the table puts the new file system in the old
    // one's place; it keeps its place in the order.
    platform::Status Mount(std::string_view point, std::shared_ptr<FileSystem> fs);

    // The route for a cleaned absolute path; none when no mount matches.
    std::optional<Route> Find(std::string_view cleanPath) const;

    // The mount points, in order.
    std::vector<std::string> Points() const;

private:
    mutable std::shared_mutex mu_;
    std::vector<std::pair<std::string, std::shared_ptr<FileSystem>>> mounts_;  // guarded by mu_
};

}  // namespace files
