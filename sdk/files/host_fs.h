// The host's own files, for paths below no mount: on this machine a program
// may still use files outside the system's mounts (a build folder, /tmp).
// Names are absolute paths.
#pragma once

#include "platform/fd.h"
#include "sdk/files/file_system.h"

namespace files {

using platform::Fd;

class HostFileSystem final : public FileSystem {
public:
    platform::Result<std::unique_ptr<File>> Open(std::string_view name, int flags, uint32_t perm) override;
    platform::Result<struct stat> Stat(std::string_view name) override;
    platform::Status Mkdir(std::string_view name, uint32_t perm) override;
    platform::Status Remove(std::string_view name, bool dir) override;
    platform::Status Rename(std::string_view from, std::string_view to) override;
    platform::Result<std::vector<std::string>> ReadDir(std::string_view name) override;
};

class HostFile final : public File {
public:
    explicit HostFile(Fd fd) : fd_(std::move(fd)) {}

    Transfer Pread(std::span<uint8_t> buf, int64_t offset) override;
    Transfer Pwrite(std::span<const uint8_t> data, int64_t offset) override;
    platform::Result<struct stat> Stat() override;
    platform::Status Sync() override;
    platform::Status Truncate(int64_t size) override;
    platform::Status Close() override;

private:
    Fd fd_;
};

}  // namespace files
