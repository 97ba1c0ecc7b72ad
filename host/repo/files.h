// Whole-file reads and writes for the repository tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace repo {

platform::Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path);
// Writes through a ".new" file renamed over `path`, with `mode`.
platform::Status WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode = 0644);
platform::Status WriteFile(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

}  // namespace repo
