/*
 * Runs file operations on relative paths below one directory, without following symbolic links or
 * climbing out through "..". A path is first split and checked as text, then the directories above
 * its last component are opened as one descriptor, and the operation itself names just that last
 * component relative to it. Those directories are resolved by the kernel in one openat2 call or,
 * where a trial call at construction fails, by opening them one at a time. An empty component list
 * stands for the root itself, which the operations treat separately.
 */
#include "host/files/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "sdk/files/posix_error.h"

namespace host::files {
namespace {

using ::files::Errno;

// Must run straight after the failed call, before anything else can overwrite errno.
platform::Status fromErrno() { return platform::Fail(Errno(errno)); }

// A symbolic link anywhere on the way fails the lookup with ELOOP, the error walk() reproduces by
// hand.
constexpr uint64_t confinedResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The descriptor is O_PATH: enough to start further lookups from, and it needs no read permission
// on the directory.
int openat2Dir(int root, const char* path) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = confinedResolve;
    return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
}

ConfinedRoot::Resolver probe(int dir) {
    int fd = openat2Dir(dir, ".");
    if (fd < 0) return ConfinedRoot::Resolver::Walk;  // ENOSYS, or filtered out
    ::close(fd);
    return ConfinedRoot::Resolver::Beneath;
}

std::string join(std::span<const std::string_view> components) {
    std::string out;
    for (std::string_view c : components) {
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

}  // namespace

// The probe uses dir_, so dir_ has to be declared before resolver_: members initialise in
// declaration order.
ConfinedRoot::ConfinedRoot(Fd dir) : dir_(std::move(dir)), resolver_(probe(dir_.Get())) {}

// The views point into the caller's path, which must outlive them. "a//./b/" gives {"a", "b"},
// while "" and "." give an empty list.
platform::Result<std::vector<std::string_view>> ConfinedRoot::Split(std::string_view path) {
    // The system calls take C strings, so a name with a NUL inside would be cut short there and
    // differ from the one checked here.
    if (path.find('\0') != std::string_view::npos) return platform::Fail(Errno(EINVAL));
    if (!path.empty() && path[0] == '/') return platform::Fail(Errno(EINVAL));
    if (path.size() >= PATH_MAX) return platform::Fail(Errno(ENAMETOOLONG));
    std::vector<std::string_view> out;
    size_t i = 0;
    // For "a/b", i goes 0, 2, 4 and the loop ends past size 3. For "a/", i reaches 2, equal to the
    // size, where substr gives an empty component that is skipped.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        // Refused even where it would stay inside, as in "a/../b": walk() opens components singly
        // and has no other guard against climbing.
        if (c == "..") return platform::Fail(Errno(EINVAL));
        if (c.size() > NAME_MAX) return platform::Fail(Errno(ENAMETOOLONG));
        out.push_back(c);
    }
    return out;
}

platform::Result<ConfinedRoot::Dir> ConfinedRoot::beneath(const std::string& path) const {
    for (int attempt = 0; attempt < 8; attempt++) {
        int fd = openat2Dir(dir_.Get(), path.c_str());
        if (fd >= 0) return Dir{Fd(fd), fd};
        // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
        if (errno != EAGAIN && errno != EINTR) return platform::Fail(Errno(errno));
    }
    return platform::Fail(Errno(EAGAIN));
}

// Starts at the borrowed root, with nothing owned, and holds one opened directory at a time.
platform::Result<ConfinedRoot::Dir> ConfinedRoot::walk(std::span<const std::string_view> components) const {
    Dir d{Fd(), dir_.Get()};
    for (std::string_view c : components) {
        std::string name(c);
        // O_NOFOLLOW with O_DIRECTORY: a symbolic link is not a directory,
        // and the walk goes no further.
        int fd = ::openat(d.FD, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // ENOTDIR covers both a plain file and a symbolic link here, so a look at the entry
            // itself tells them apart.
            if (errno == ENOTDIR) {
                struct stat st;
                if (::fstatat(d.FD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    return platform::Fail(Errno(ELOOP));
                }
                return platform::Fail(Errno(ENOTDIR));
            }
            return platform::Fail(Errno(errno));
        }
        d.Owned.Reset(fd);
        d.FD = fd;
    }
    return d;
}

platform::Result<ConfinedRoot::Dir> ConfinedRoot::openDirs(std::span<const std::string_view> components) const {
    // The result borrows the root's descriptor, so it must not outlive this object.
    if (components.empty()) return Dir{Fd(), dir_.Get()};
    if (resolver_ == Resolver::Beneath) return beneath(join(components));
    return walk(components);
}

// "a/b/c" gives the opened directory a/b and the name "c". The root has no parent to offer, so
// Remove and Rename fail on it with EACCES.
platform::Result<std::pair<ConfinedRoot::Dir, std::string>> ConfinedRoot::parentOf(std::string_view path) const {
    auto components = TRY(Split(path));
    if (components.empty()) return platform::Fail(Errno(EACCES));
    std::string leaf(components.back());
    components.pop_back();
    Dir d = TRY(openDirs(components));
    return std::pair{std::move(d), std::move(leaf)};
}

platform::Result<Fd> ConfinedRoot::Open(std::string_view path, int flags, mode_t mode) const {
    auto components = TRY(Split(path));
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, before the type check below
    // can refuse it.
    flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd;
    if (components.empty()) {
        if ((flags & O_CREAT) && (flags & O_EXCL)) return platform::Fail(Errno(EEXIST));
        if ((flags & O_ACCMODE) != O_RDONLY) return platform::Fail(Errno(EISDIR));
        // Opening "." gives the caller a descriptor with its own read position, which a duplicate
        // would share.
        fd = ::openat(dir_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        std::string leaf(components.back());
        components.pop_back();
        Dir d = TRY(openDirs(components));
        do {
            fd = ::openat(d.FD, leaf.c_str(), flags, mode);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return platform::Fail(Errno(errno));
    Fd opened(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return platform::Fail(Errno(errno));
    // Checked on the open descriptor rather than the name, so a rename in between cannot change
    // what was checked.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return platform::Fail(Errno(EACCES));
    return opened;
}

platform::Result<struct stat> ConfinedRoot::Stat(std::string_view path) const {
    auto components = TRY(Split(path));
    struct stat st;
    if (components.empty()) {
        if (::fstat(dir_.Get(), &st) != 0) return platform::Fail(Errno(errno));
        return st;
    }
    std::string leaf(components.back());
    components.pop_back();
    Dir d = TRY(openDirs(components));
    if (::fstatat(d.FD, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return platform::Fail(Errno(errno));
    return st;
}

platform::Status ConfinedRoot::Mkdir(std::string_view path, mode_t mode) const {
    auto components = TRY(Split(path));
    // Answered here because parentOf would report EACCES for the root, which in fact exists.
    if (components.empty()) return platform::Fail(Errno(EEXIST));
    auto [d, leaf] = TRY(parentOf(path));
    if (::mkdirat(d.FD, leaf.c_str(), mode) != 0) return fromErrno();
    return platform::Ok();
}

platform::Status ConfinedRoot::Remove(std::string_view path, bool dir) const {
    auto [d, leaf] = TRY(parentOf(path));
    if (::unlinkat(d.FD, leaf.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return fromErrno();
    return platform::Ok();
}

// Each path is resolved under its own root, and both parents stay open until the rename is done.
platform::Status ConfinedRoot::Rename(std::string_view from, const ConfinedRoot& target, std::string_view to) const {
    auto [a, oldName] = TRY(parentOf(from));
    auto [b, newName] = TRY(target.parentOf(to));
    if (::renameat(a.FD, oldName.c_str(), b.FD, newName.c_str()) != 0) return fromErrno();
    return platform::Ok();
}

platform::Result<std::vector<::files::Entry>> ConfinedRoot::ReadDir(std::string_view path) const {
    auto components = TRY(Split(path));
    int fd;
    if (components.empty()) {
        fd = ::openat(dir_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        std::string leaf(components.back());
        components.pop_back();
        Dir d = TRY(openDirs(components));
        fd = ::openat(d.FD, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return platform::Fail(Errno(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // On failure the descriptor is still ours to close, and close may change errno. On success
        // closedir closes it.
        int err = errno;
        ::close(fd);
        return platform::Fail(Errno(err));
    }
    std::vector<::files::Entry> entries;
    // readdir returns null both at the end and on an error. Clearing errno before each call is
    // what tells them apart.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            bool isDir = e->d_type == DT_DIR;
            // Some filesystems give no type, so the entry is looked up. One that vanished
            // meanwhile is listed as not a directory, as is a link to one.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back(::files::Entry{std::string(name), isDir});
        }
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return platform::Fail(Errno(err));
    std::sort(entries.begin(), entries.end(),
              [](const ::files::Entry& a, const ::files::Entry& b) { return a.Name < b.Name; });
    return entries;
}

// An existing directory is accepted with the mode it has. A file or link of that name passes the
// EEXIST test but fails the open below.
platform::Result<Fd> EnsureDir(int parent, std::string_view name, mode_t mode) {
    std::string n(name);
    if (::mkdirat(parent, n.c_str(), mode) != 0 && errno != EEXIST) return platform::Fail(Errno(errno));
    int fd = ::openat(parent, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return platform::Fail(Errno(errno));
    return Fd(fd);
}

}  // namespace host::files
