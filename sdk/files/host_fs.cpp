/*
 * Serves file operations straight from the host's system calls and turns their failures into POSIX
 * errors taken from errno. HostFileSystem works by path, and its Open hands the new descriptor to
 * a HostFile, which owns it from then on. Reads and writes loop until the whole span is moved, the
 * file ends or an error stops them. Close gives the descriptor up, and later calls on that
 * HostFile fail with EBADF instead of using a number the system may have given to another file.
 */
#include "sdk/files/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sdk/files/posix_error.h"

namespace files {
namespace {

// Has to come right after the failed call, before anything else can change errno.
platform::Status fromErrno() { return platform::Fail(Errno(errno)); }

}  // namespace

platform::Result<std::unique_ptr<File>> HostFileSystem::Open(std::string_view name, int flags, uint32_t perm) {
    std::string path(name);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return platform::Fail(Errno(errno));
    return std::unique_ptr<File>(new HostFile(Fd(fd)));
}

platform::Result<struct stat> HostFileSystem::Stat(std::string_view name) {
    struct stat st;
    if (::stat(std::string(name).c_str(), &st) != 0) return platform::Fail(Errno(errno));
    return st;
}

platform::Status HostFileSystem::Mkdir(std::string_view name, uint32_t perm) {
    if (::mkdir(std::string(name).c_str(), static_cast<mode_t>(perm)) != 0) return fromErrno();
    return platform::Ok();
}

platform::Status HostFileSystem::Remove(std::string_view name, bool dir) {
    std::string path(name);
    int r = dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (r != 0) return fromErrno();
    return platform::Ok();
}

platform::Status HostFileSystem::Rename(std::string_view from, std::string_view to) {
    if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return fromErrno();
    return platform::Ok();
}

platform::Result<std::vector<std::string>> HostFileSystem::ReadDir(std::string_view name) {
    DIR* dir = ::opendir(std::string(name).c_str());
    if (dir == nullptr) return platform::Fail(Errno(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because adding a name may change it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    // Saved first, as closedir may set errno itself.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return platform::Fail(Errno(err));
    return names;
}

Transfer HostFile::Pread(std::span<uint8_t> buf, int64_t offset) {
    Transfer t;
    if (!fd_.Valid()) return Transfer{0, platform::Fail(Errno(EBADF))};
    // pread may give less than asked. If 4096 bytes at offset 100 first yield 1000, the next call
    // asks for 3096 at 1100. Bytes keeps what arrived even when a later call fails.
    while (t.Bytes < buf.size()) {
        ssize_t n = ::pread(fd_.Get(), buf.data() + t.Bytes, buf.size() - t.Bytes,
                            offset + static_cast<off_t>(t.Bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            t.Err = fromErrno();
            return t;
        }
        if (n == 0) break;  // the end of the file
        t.Bytes += static_cast<size_t>(n);
    }
    return t;
}

Transfer HostFile::Pwrite(std::span<const uint8_t> data, int64_t offset) {
    Transfer t;
    if (!fd_.Valid()) return Transfer{0, platform::Fail(Errno(EBADF))};
    while (t.Bytes < data.size()) {
        ssize_t n = ::pwrite(fd_.Get(), data.data() + t.Bytes, data.size() - t.Bytes,
                             offset + static_cast<off_t>(t.Bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            t.Err = fromErrno();
            return t;
        }
        // No progress and no error would repeat the same call for ever, so it ends as EIO.
        if (n == 0) {
            t.Err = platform::Fail(Errno(EIO));
            return t;
        }
        t.Bytes += static_cast<size_t>(n);
    }
    return t;
}

platform::Result<struct stat> HostFile::Stat() {
    struct stat st;
    if (!fd_.Valid()) return platform::Fail(Errno(EBADF));
    if (::fstat(fd_.Get(), &st) != 0) return platform::Fail(Errno(errno));
    return st;
}

platform::Status HostFile::Sync() {
    if (!fd_.Valid()) return platform::Fail(Errno(EBADF));
    if (::fsync(fd_.Get()) != 0) return fromErrno();
    return platform::Ok();
}

platform::Status HostFile::Truncate(int64_t size) {
    if (!fd_.Valid()) return platform::Fail(Errno(EBADF));
    if (::ftruncate(fd_.Get(), size) != 0) return fromErrno();
    return platform::Ok();
}

platform::Status HostFile::Close() {
    if (!fd_.Valid()) return platform::Fail(Errno(EBADF));
    // close(2) releases the descriptor even when it reports an error.
    int r = ::close(fd_.Release());
    // EINTR counts as closed: the descriptor is already given up, and a second close could hit one
    // that another thread has just opened.
    if (r != 0 && errno != EINTR) return fromErrno();
    return platform::Ok();
}

}  // namespace files
