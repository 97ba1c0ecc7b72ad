/*
 * Builds the names and purposes derived from metadata, and decides which app versions a device is
 * offered.
 */
#include "update/metadata.h"

#include <fmt/format.h>

namespace update {

std::string Versioned(int64_t version, std::string_view name) { return fmt::format("{}.{}", version, name); }

std::string Stream(std::string_view s) { return s == "development" ? "development" : "release"; }

bool Follows(std::string_view stream, std::string_view s) {
    // Both sides go through Stream first, so an empty or unknown word counts as release on either
    // side.
    return Stream(s) == "release" || Stream(stream) == "development";
}

std::string purpose(std::string_view role) { return fmt::format("update-{}", role); }

std::optional<AppVersion> App::LatestOn(std::string_view stream) const {
    const AppVersion* best = nullptr;
    for (const auto& v : Versions) {
        if (!Follows(stream, v.Stream)) continue;
        // Strictly greater, so an equal later version never replaces the first.
        if (best == nullptr || v.Version > best->Version) best = &v;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace update
