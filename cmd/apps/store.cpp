/*
 * Keeps an app's files on disk in step with its registry entry. put writes the files before it
 * enters the app, and remove saves the registry before it deletes the folder. Both change
 * s.installed and s.manifests together and save under one hold of s.mu, with the work on the app's
 * files left outside the lock.
 */
#include "cmd/apps/store.h"

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>

#include "cmd/apps/registry.h"
#include "manifest/permissions.h"
#include "platform/quote.h"
#include "sdk/files/fs.h"

namespace apps {
namespace {

// Deletes `path` with everything in it; best effort, errors ignored.
void removeAll(const std::string& path) {
    auto st = files::Stat(path);
    if (!st) return;
    if (S_ISDIR(st->st_mode)) {
        if (auto names = files::ReadDir(path)) {
            for (const auto& n : *names) {
                // Following "." would recurse into the same folder without end, and ".." would
                // climb out into its parent.
                if (n != "." && n != "..") removeAll(path + "/" + n);
            }
        }
    }
    (void)files::Remove(path);
}

}  // namespace

platform::Status put(Service& s, const update::AppFiles& a, int64_t version, std::string_view label, bool bundled,
                     std::string_view hash) {
    manifest::Manifest m = TRY(manifest::Parse(std::span<const uint8_t>(a.Manifest)));
    // The entry and its folder go by a.Name, so the manifest has to agree with it. This refusal
    // and the next come before anything is written.
    if (m.Name != a.Name)
        return platform::Fail(platform::Error::New(fmt::format("the package holds {}'s manifest", platform::Quote(m.Name))));
    if (manifest::IsService(m.Name))
        return platform::Fail(platform::Error::New(fmt::format("{} is a service's name", platform::Quote(m.Name))));

    const Installed entry{version, std::string(label), bundled, std::string(hash)};
    const std::string folder = dir(a.Name, entry);
    TRY(files::MkdirAll(folder, 0700));
    // The order must match update::packageSuffixes, since contents[i] is written under suffix i,
    // and that list may not grow past these four.
    const std::span<const uint8_t> contents[] = {a.Executable, a.Signature, a.Manifest, a.ManifestSig};
    for (size_t i = 0; i < update::packageSuffixes.size(); i++)
        TRY(files::WriteFile(PackageFile(a.Name, entry, update::packageSuffixes[i]), contents[i], 0600));

    std::optional<Installed> old;
    platform::Status saved;
    {
        std::lock_guard lock(s.mu);
        // Copied before the entry is overwritten, because the old folder is worked out from it
        // after the lock is released.
        if (auto it = s.installed.find(a.Name); it != s.installed.end()) old = it->second;
        s.installed[a.Name] = entry;
        s.manifests[a.Name] = m;
        saved = save(s);
    }
    // A failed save returns before the old folder is deleted.
    TRY(saved);
    // When both entries share a folder, deleting it would take the files just written.
    if (old && dir(a.Name, *old) != folder) removeAll(dir(a.Name, *old));
    LogProgress(fmt::format("installed {} {}", m.Title, label));
    return platform::Ok();
}

platform::Status remove(Service& s, std::string_view name) {
    bool was = false;
    platform::Status saved;
    {
        std::lock_guard lock(s.mu);
        if (auto it = s.installed.find(std::string(name)); it != s.installed.end()) {
            s.installed.erase(it);
            s.manifests.erase(std::string(name));
            was = true;
        }
        saved = save(s);
    }
    // A missing name is reported ahead of any error from the save, which runs either way.
    if (!was) return platform::Fail(platform::Error::New(fmt::format("{} isn't installed", name)));
    TRY(saved);
    removeAll(fmt::format("{}/{}", appsFolder, name));
    LogProgress(fmt::format("removed {}", name));
    return platform::Ok();
}

}  // namespace apps
