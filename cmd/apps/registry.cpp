/*
 * Keeps the installed apps on disk and maps an entry to its folder. load runs at start-up, before
 * other tasks use the Service: it decodes the registry file and reads each entry's manifest
 * through readManifest. save writes the whole map back through EncodeRegistry and takes no lock
 * itself, relying on the caller's.
 */
#include "cmd/apps/registry.h"

#include <map>

#include "manifest/fields.h"
#include "sdk/files/fs.h"
#include "update/package.h"

namespace apps {
namespace {

// How many digits of an image app's hash name its folder.
constexpr size_t imageFolderDigits = 12;

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether an entry names a folder at all: a registry this service wrote
// always does; a hand-edited one may not.
platform::Status usable(std::string_view name, const Installed& entry) {
    if (!manifest::ValidName(name)) return platform::Fail(platform::Error::New("not an app's name"));
    // dir cuts the hash to 12 digits, and substr on a shorter one would quietly give a shorter
    // folder name; an empty hash would leave just "image-".
    if (entry.Bundled && entry.Hash.size() < imageFolderDigits)
        return platform::Fail(platform::Error::New(fmt::format("an image app's hash {:?} names no folder", entry.Hash)));
    return platform::Ok();
}

}  // namespace

std::string dir(std::string_view name, const Installed& entry) {
    // For example, notes with hash 0123456789abcdef gives /data/apps/notes/image-0123456789ab.
    if (entry.Bundled) return fmt::format("{}/{}/image-{}", appsFolder, name, entry.Hash.substr(0, imageFolderDigits));
    return fmt::format("{}/{}/{}", appsFolder, name, entry.Version);
}

std::string PackageFile(std::string_view name, const Installed& entry, std::string_view suffix) {
    return fmt::format("{}/{}{}", dir(name, entry), name, suffix);
}

platform::Status writeFile(std::string_view path, std::span<const uint8_t> data) {
    return files::ReplaceFile(path, data, 0600);
}

platform::Result<manifest::Manifest> readManifest(std::string_view name, const Installed& entry) {
    TRY(usable(name, entry));
    std::string text = TRY(files::ReadFile(PackageFile(name, entry, update::packageSuffixes[2])));
    return manifest::Parse(std::string_view(text));
}

void load(Service& s) {
    std::map<std::string, Installed> entries;
    // A file that cannot be read is not logged: the service starts with no entries, and
    // followImage then installs the image's apps anew.
    if (auto text = files::ReadFile(registryFile)) {
        if (auto decoded = platform::json::UnmarshalInto(*text, entries); !decoded)
            LogError(fmt::format("{}: {}", registryFile, decoded.error()));
    }
    std::lock_guard lock(s.mu);
    for (auto& [name, entry] : entries) {
        auto m = readManifest(name, entry);
        if (!m) {
            LogError(fmt::format("{}: {}", name, m.error()));
            continue;
        }
        // Both maps are filled together, only once the manifest is read. A dropped entry stays in
        // the file until the next save, which writes s.installed alone.
        s.installed[name] = entry;
        s.manifests[name] = std::move(*m);
    }
}

std::string EncodeRegistry(const Service& s) {
    const std::map<std::string, Installed> sorted(s.installed.begin(), s.installed.end());
    return platform::json::MarshalIndent(sorted);
}

platform::Status save(Service& s) { return writeFile(registryFile, bytesOf(EncodeRegistry(s))); }

}  // namespace apps
