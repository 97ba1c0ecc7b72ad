// A file system mounted from the file service: the names below one mount
// point, sent to the service under one prefix over the process's connection.
//
// The service path of a name is prefix "/" name: /data/installed.json reaches
// the service as data/installed.json, the mount point /data itself as data/.
#pragma once

#include <memory>
#include <string>

#include "sdk/files/conn.h"
#include "sdk/files/file_system.h"

namespace files {

class Client final : public FileSystem {
public:
    Client(std::shared_ptr<Conn> conn, std::string prefix) : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

    platform::Result<std::unique_ptr<File>> Open(std::string_view name, int flags, uint32_t perm) override;
    platform::Result<struct stat> Stat(std::string_view name) override;
    platform::Status Mkdir(std::string_view name, uint32_t perm) override;
    platform::Status Remove(std::string_view name, bool dir) override;
    platform::Status Rename(std::string_view from, std::string_view to) override;
    platform::Result<std::vector<std::string>> ReadDir(std::string_view name) override;

    // The request flags for POSIX open flags: create, exclusive, truncate,
    // and write for any access mode but read-only. No other bit is sent.
    static uint32_t OpenFlags(int flags);

private:
    platform::Result<std::string> servicePath(std::string_view name) const;

    std::shared_ptr<Conn> conn_;
    std::string prefix_;
};

// A file opened by the service, named by the service's handle.
class RemoteFile final : public File {
public:
    RemoteFile(std::shared_ptr<Conn> conn, uint32_t handle) : conn_(std::move(conn)), h_(handle) {}
    ~RemoteFile() override;

    // In requests of at most MaxData bytes at consecutive offsets, each
    // waiting for its reply.
    Transfer Pread(std::span<uint8_t> buf, int64_t offset) override;
    Transfer Pwrite(std::span<const uint8_t> data, int64_t offset) override;
    platform::Result<struct stat> Stat() override;
    platform::Status Sync() override;
    platform::Status Truncate(int64_t size) override;
    platform::Status Close() override;

private:
    platform::Status checkOpen() const;

    std::shared_ptr<Conn> conn_;
    uint32_t h_;  // 0 once closed
};

// The platform's stat record for what the service reports: a directory with
// mode 040755, a file with 0100644, one link, blocks of 4096 bytes, the size,
// and all three times equal to the modification time.
struct stat StatFromInfo(const Info& info);

}  // namespace files
