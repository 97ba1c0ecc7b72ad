// A folder of the host that request paths are resolved in, never outside it.
//
// A request path is relative to the folder. It is checked as text first: a
// zero byte, a leading "/", a ".." component, a component over 255 bytes or
// a path over 4,095 bytes is refused before the file system sees it. Then
// every directory on the way is opened relative to the folder's descriptor
// without following symbolic links: in one call (openat2 with
// RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS) where the
// kernel has it, otherwise one component at a time with O_NOFOLLOW. The last
// component is acted on with the *at calls relative to its directory, never
// following a link either (open with O_NOFOLLOW, fstatat with
// AT_SYMLINK_NOFOLLOW; unlinkat, renameat and mkdirat never follow it). A
// symbolic link planted in the folder is therefore a dead end, whatever it
// points at, and only regular files and directories are ever opened.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/fd.h"
#include "sdk/files/protocol.h"

namespace host::files {

using platform::Fd;

class ConfinedRoot {
public:
    enum class Resolver {
        Beneath,  // openat2 resolves the whole way in one call
        Walk,     // one openat with O_NOFOLLOW per component
    };

    // Confines to the directory `dir` (held open). Uses openat2 when this
    // kernel has it.
    explicit ConfinedRoot(Fd dir);
    ConfinedRoot(Fd dir, Resolver resolver) : dir_(std::move(dir)), resolver_(resolver) {}

    Resolver Using() const { return resolver_; }
    int Descriptor() const { return dir_.Get(); }

    // The path "" (or ".") is the folder itself: it can be opened for
    // reading, listed and stat'ed, but not made, removed or renamed.

    // Opens a regular file or directory. `flags` are open flags; O_NOFOLLOW,
    // O_CLOEXEC and O_NONBLOCK (a planted FIFO must not hang the service) are
    // added. `mode` is the mode of a created file.
    platform::Result<Fd> Open(std::string_view path, int flags, mode_t mode) const;
    // The entry itself, not what a symbolic link points at.
    platform::Result<struct stat> Stat(std::string_view path) const;
    platform::Status Mkdir(std::string_view path, mode_t mode) const;
    platform::Status Remove(std::string_view path, bool dir) const;
    // Renames `from` in this folder to `to` in `target` (which may be this
    // one), replacing an existing `to` in one step.
    platform::Status Rename(std::string_view from, const ConfinedRoot& target, std::string_view to) const;
    // The entries of a directory, sorted by name.
    platform::Result<std::vector<::files::Entry>> ReadDir(std::string_view path) const;

    // The checked components of a path ("." and empty ones dropped).
    static platform::Result<std::vector<std::string_view>> Split(std::string_view path);

private:
    // A directory descriptor: owned, or the folder's own.
    struct Dir {
        Fd Owned;
        int FD = -1;
    };
    platform::Result<Dir> openDirs(std::span<const std::string_view> components) const;
    platform::Result<Dir> beneath(const std::string& path) const;
    platform::Result<Dir> walk(std::span<const std::string_view> components) const;
    // The directory holding the last component, and that component; EACCES
    // for the folder itself (it has no name here).
    platform::Result<std::pair<Dir, std::string>> parentOf(std::string_view path) const;

    Fd dir_;
    Resolver resolver_;
};

// Makes `name` a directory in `parent` if it is not one yet and opens it
// (O_PATH, no symbolic link followed).
platform::Result<Fd> EnsureDir(int parent, std::string_view name, mode_t mode);

}  // namespace host::files
