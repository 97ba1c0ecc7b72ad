// File operations of a program: the process's file layer (layer.h) as plain
// functions. Below the mounts that Mount made ("/data", the user's folders,
// "/library", "/disks") they are requests to the file service.
#pragma once

#include <fcntl.h>

#include "sdk/files/layer.h"
#include "sdk/files/posix_error.h"

namespace files {

inline platform::Result<std::unique_ptr<File>> Open(std::string_view path, int flags, uint32_t perm = 0666) {
    return ProcessLayer().Open(path, flags, perm);
}
inline platform::Result<struct stat> Stat(std::string_view path) { return ProcessLayer().Stat(path); }
inline platform::Status Mkdir(std::string_view path, uint32_t perm = 0777) {
    return ProcessLayer().Mkdir(path, perm);
}
inline platform::Status MkdirAll(std::string_view path, uint32_t perm = 0777) {
    return ProcessLayer().MkdirAll(path, perm);
}
inline platform::Status Remove(std::string_view path) { return ProcessLayer().Remove(path); }
inline platform::Status Rename(std::string_view from, std::string_view to) {
    return ProcessLayer().Rename(from, to);
}
inline platform::Result<std::vector<std::string>> ReadDir(std::string_view path) {
    return ProcessLayer().ReadDir(path);
}
inline platform::Result<std::string> ReadFile(std::string_view path) { return ProcessLayer().ReadFile(path); }
inline platform::Status WriteFile(std::string_view path, std::span<const uint8_t> data, uint32_t perm = 0666) {
    return ProcessLayer().WriteFile(path, data, perm);
}
inline platform::Status ReplaceFile(std::string_view path, std::span<const uint8_t> data, uint32_t perm = 0600) {
    return ProcessLayer().ReplaceFile(path, data, perm);
}

}  // namespace files
