// The file layer: every file operation of a program goes through here.
//
// A path is made absolute (against the working directory) and cleaned; when
// it equals a mount point or lies below one, the operation goes to the file
// system mounted there, otherwise to the host's own files. Every error is a
// POSIX error (posix_error.h): callers test files::IsNotExist(err) for
// "nothing stored there yet".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sdk/files/file_system.h"
#include "sdk/files/mount_table.h"

namespace files {

class Layer {
public:
    Layer();

    MountTable& Mounts() { return mounts_; }

    platform::Result<std::unique_ptr<File>> Open(std::string_view path, int flags, uint32_t perm = 0666);
    platform::Result<struct stat> Stat(std::string_view path);
    platform::Status Mkdir(std::string_view path, uint32_t perm = 0777);
    // Makes the directory and any missing directories above it; an existing
    // directory is no error.
    platform::Status MkdirAll(std::string_view path, uint32_t perm = 0777);
    // Removes a file or an empty directory.
    platform::Status Remove(std::string_view path);
    // Renames within one file system (EXDEV across two), replacing `to`.
    platform::Status Rename(std::string_view from, std::string_view to);
    platform::Result<std::vector<std::string>> ReadDir(std::string_view path);

    // The whole content of a file.
    platform::Result<std::string> ReadFile(std::string_view path);
    // Creates or truncates the file and writes `data` into it.
    platform::Status WriteFile(std::string_view path, std::span<const uint8_t> data, uint32_t perm = 0666);
    // Replaces the file as one step: writes `data` to path".new", syncs it and
    // renames it over `path`. Whoever reads `path`, even after the writer
    // died part-way, finds either the old content or the new, never a part.
    platform::Status ReplaceFile(std::string_view path, std::span<const uint8_t> data, uint32_t perm = 0600);

    // Where a path leads (EINVAL for a path holding a zero byte, ENOENT for
    // an empty one).
    platform::Result<Route> Resolve(std::string_view path) const;

private:
    MountTable mounts_;
    std::shared_ptr<FileSystem> host_;
};

// The layer of this process, which Mount fills.
Layer& ProcessLayer();

}  // namespace files
