/*
 * Turns a path into a file system and a name below it, then hands the operation to that file
 * system. Calls that take a path go through Resolve, which cleans it and asks the mount table
 * before falling back to the host. MkdirAll, ReadFile, WriteFile and ReplaceFile are built from
 * the simpler calls, so they work alike on mounted and host paths.
 */
#include "sdk/files/layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "sdk/files/host_fs.h"
#include "sdk/files/posix_error.h"

namespace files {
namespace {

// ".." is taken away as text, without looking at the disk: "/a/link/../b" becomes "/a/b" even
// where link is a symbolic link. A relative path uses the working directory at the time of the
// call; "x" under "/" is joined to "//x" and cleaned to "/x".
platform::Result<std::string> absolute(std::string_view path) {
    if (path.empty()) return platform::Fail(Errno(ENOENT));
    // A zero byte would end the path early once it is passed on as a C string, and the call would
    // act on another name.
    if (path.find('\0') != std::string_view::npos) return platform::Fail(Errno(EINVAL));
    if (path[0] == '/') return CleanPath(path);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return platform::Fail(Errno(errno));
    std::string full(cwd);
    full += '/';
    full += path;
    return CleanPath(full);
}

platform::Status writeAll(File& f, std::span<const uint8_t> data) {
    Transfer t = f.Pwrite(data, 0);
    return t.Err;
}

}  // namespace

Layer::Layer() : host_(std::make_shared<HostFileSystem>()) {}

platform::Result<Route> Layer::Resolve(std::string_view path) const {
    std::string clean = TRY(absolute(path));
    // A mounted file system gets the name below its mount point, the host the full path: with a
    // mount at /data, "/data/a/../x" arrives as "x", while an unmounted "/etc/hosts" stays whole.
    if (auto route = mounts_.Find(clean)) return std::move(*route);
    return Route{host_, std::move(clean)};
}

platform::Result<std::unique_ptr<File>> Layer::Open(std::string_view path, int flags, uint32_t perm) {
    Route r = TRY(Resolve(path));
    return r.Fs->Open(r.Name, flags, perm);
}

platform::Result<struct stat> Layer::Stat(std::string_view path) {
    Route r = TRY(Resolve(path));
    return r.Fs->Stat(r.Name);
}

platform::Status Layer::Mkdir(std::string_view path, uint32_t perm) {
    Route r = TRY(Resolve(path));
    return r.Fs->Mkdir(r.Name, perm);
}

platform::Status Layer::MkdirAll(std::string_view path, uint32_t perm) {
    std::string clean = TRY(absolute(path));
    // From the deepest level that exists down: nothing above a mount point
    // is touched when the mount point is there (no host folder /home/USER
    // is made for /home/USER/documents/x).
    auto st = Stat(clean);
    if (st) return S_ISDIR(st->st_mode) ? platform::Ok() : platform::Fail(Errno(ENOTDIR));
    if (!IsNotExist(st.error())) return platform::Fail(st.error());
    size_t slash = clean.rfind('/');
    // For "/a/b/c" with only "/a" there, the recursion stops at "/a", then "/a/b" and "/a/b/c" are
    // made. Testing slash > 0 keeps "/a" from recursing into an empty path, which would fail with
    // ENOENT.
    if (slash != std::string::npos && slash > 0) TRY(MkdirAll(clean.substr(0, slash), perm));
    auto made = Mkdir(clean, perm);
    if (made || !IsExist(made.error())) return made;
    // Made meanwhile by someone else: fine if it is a directory.
    st = Stat(clean);
    if (!st) return platform::Fail(st.error());
    return S_ISDIR(st->st_mode) ? platform::Ok() : platform::Fail(Errno(ENOTDIR));
}

platform::Status Layer::Remove(std::string_view path) {
    Route r = TRY(Resolve(path));
    auto removed = r.Fs->Remove(r.Name, false);
    // Only EISDIR leads to the second try, as a directory; other errors go back as they are.
    if (removed || !removed.error().Is(Errno(EISDIR))) return removed;
    return r.Fs->Remove(r.Name, true);
}

platform::Status Layer::Rename(std::string_view from, std::string_view to) {
    Route a = TRY(Resolve(from));
    Route b = TRY(Resolve(to));
    // Compares the file system objects: two mounts made by MountOn differ even though they share
    // one connection, so a rename from /data to /library gives EXDEV.
    if (a.Fs != b.Fs) return platform::Fail(Errno(EXDEV));
    return a.Fs->Rename(a.Name, b.Name);
}

platform::Result<std::vector<std::string>> Layer::ReadDir(std::string_view path) {
    Route r = TRY(Resolve(path));
    return r.Fs->ReadDir(r.Name);
}

platform::Result<std::string> Layer::ReadFile(std::string_view path) {
    std::unique_ptr<File> f = TRY(Open(path, O_RDONLY));
    std::string out;
    // One byte more than the size the file has now finds its end in the same
    // pass; a file that grows meanwhile is read on to its new end.
    size_t want = 4096;
    // A 100-byte file is asked for 101 bytes; getting 100 ends the loop after one read. A size of
    // 0 or a failed Stat leaves the first guess of 4096.
    if (auto st = f->Stat(); st && st->st_size > 0) want = static_cast<size_t>(st->st_size) + 1;
    for (;;) {
        size_t at = out.size();
        out.resize(at + want);
        Transfer t = f->Pread(std::span(reinterpret_cast<uint8_t*>(out.data()) + at, want), static_cast<int64_t>(at));
        out.resize(at + t.Bytes);
        if (!t.Err) return platform::Fail(t.Err.error());
        if (t.Bytes < want) break;
        want = std::max<size_t>(want, 64 * 1024);
    }
    TRY(f->Close());
    return out;
}

platform::Status Layer::WriteFile(std::string_view path, std::span<const uint8_t> data, uint32_t perm) {
    std::unique_ptr<File> f = TRY(Open(path, O_WRONLY | O_CREAT | O_TRUNC, perm));
    TRY(writeAll(*f, data));
    return f->Close();
}

platform::Status Layer::ReplaceFile(std::string_view path, std::span<const uint8_t> data, uint32_t perm) {
    std::string fresh = std::string(path) + ".new";
    // The lambda keeps a failing TRY from leaving ReplaceFile before the cleanup below, and
    // destroys the file object before the rename.
    auto written = [&]() -> platform::Status {
        std::unique_ptr<File> f = TRY(Open(fresh, O_WRONLY | O_CREAT | O_TRUNC, perm));
        TRY(writeAll(*f, data));
        // The data must be synced before the rename, or a crash could leave the new name on
        // content that was not yet stored.
        TRY(f->Sync());
        return f->Close();
    }();
    if (written) written = Rename(fresh, path);
    if (!written) (void)Remove(fresh);
    return written;
}

Layer& ProcessLayer() {
    static Layer* layer = new Layer();  // never destroyed: file operations may run until the process ends
    return *layer;
}

}  // namespace files
