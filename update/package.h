// App packages: a ustar archive of exactly four regular files, the
// executable, its signature, the manifest and its signature, named after the
// app. Unpackage gives back all four or an error that wraps ErrPackage;
// Package writes them with fixed metadata so the same files always make the
// same bytes (and so the same Hash).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace update {

// The largest single entry Unpackage accepts: 256 MiB.
inline constexpr int64_t MaxPackage = 268435456;

// Entry i of a package for app N is named N followed by packageSuffixes[i].
inline constexpr std::array<std::string_view, 4> packageSuffixes = {"", ".sig", ".manifest", ".manifest.sig"};

struct AppFiles {
    std::string Name;
    std::vector<uint8_t> Executable;
    std::vector<uint8_t> Signature;
    std::vector<uint8_t> Manifest;
    std::vector<uint8_t> ManifestSig;
    bool operator==(const AppFiles&) const = default;
};

platform::Result<AppFiles> Unpackage(std::span<const uint8_t> archive);

// The package of app `name`, entry i taken from files[name + suffix i]. A
// missing file fails with "no <name><suffix>".
platform::Result<std::vector<uint8_t>> Package(std::string_view name,
                                               const std::map<std::string, std::vector<uint8_t>>& files);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Hash(std::span<const uint8_t> data);

}  // namespace update
