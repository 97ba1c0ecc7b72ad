// What the file layer routes to: a file system mounted at a path, and the
// files it opens.
//
// Names given to a FileSystem are relative to its mount point, cleaned, with
// no leading "/" and "." for the mount point itself. Errors are POSIX errors
// (posix_error.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace files {

// How much a read or write moved, and the first error it met: a transfer can
// fail part-way after moving some bytes.
struct Transfer {
    size_t Bytes = 0;
    platform::Status Err;
};

class File {
public:
    virtual ~File() = default;

    // Reads up to buf.size() bytes at `offset`. Fewer bytes and no error means
    // the end of the file was reached; at or past the end, 0 bytes.
    virtual Transfer Pread(std::span<uint8_t> buf, int64_t offset) = 0;
    // Writes all of `data` at `offset` unless an error stops it.
    virtual Transfer Pwrite(std::span<const uint8_t> data, int64_t offset) = 0;
    virtual platform::Result<struct stat> Stat() = 0;
    virtual platform::Status Sync() = 0;
    virtual platform::Status Truncate(int64_t size) = 0;
    // Closes the file; later calls fail with EBADF. Destroying an open file
    // closes it too, without reporting.
    virtual platform::Status Close() = 0;

    // Pread that reports the end of the file: platform::ErrEOF when fewer
    // than buf.size() bytes were there (bytes holds how many were).
    Transfer ReadAt(std::span<uint8_t> buf, int64_t offset);
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // `flags` are the POSIX open flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
    // O_EXCL, O_TRUNC ...); `perm` the permission bits of a created file,
    // which a file system may ignore.
    virtual platform::Result<std::unique_ptr<File>> Open(std::string_view name, int flags, uint32_t perm) = 0;
    virtual platform::Result<struct stat> Stat(std::string_view name) = 0;
    virtual platform::Status Mkdir(std::string_view name, uint32_t perm) = 0;
    // Removes a file, or with `dir` an empty directory.
    virtual platform::Status Remove(std::string_view name, bool dir) = 0;
    // Both names belong to this file system. Replaces an existing `to`.
    virtual platform::Status Rename(std::string_view from, std::string_view to) = 0;
    // The names in a directory (without "." and "..").
    virtual platform::Result<std::vector<std::string>> ReadDir(std::string_view name) = 0;
};

}  // namespace files
