// A software repository on the development machine: the private keys of
// the four roles and of app development, drafts of the target lists, and
// the public tree of signed metadata, packages and system images that any
// HTTPS server can serve.
//
//   DIR/keys/      private keys (PEM, 0600) of root, timestamp, snapshot,
//                  targets and development, in a folder of mode 0700
//   DIR/work/      state.json (the current version of every role's files)
//                  and the unsigned drafts apps.json and system.json
//   DIR/public/    N.root.json, timestamp.json, N.snapshot.json, N.apps.json,
//                  N.system.json, apps/NAME-VERSION.tar, images/system-N.img
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/repo/signer.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "update/metadata.h"

namespace repo {

// The purposes of an app's two code signatures: over the executable and
// over the manifest. The spawner checks them under the same purposes.
inline constexpr std::string_view executablePurpose = "app-executable";
inline constexpr std::string_view manifestPurpose = "app-manifest";

// The roles that sign metadata, and the key that signs apps.
inline constexpr std::string_view Roles[] = {"root", "timestamp", "snapshot", "targets"};
inline constexpr std::string_view developmentKey = "development";

// Versions of the files each role signed last.
struct State {
    int64_t Root = 0;
    int64_t Targets = 0;
    int64_t Snapshot = 0;
    int64_t Timestamp = 0;
};

class Repository {
public:
    explicit Repository(std::filesystem::path dir, platform::NowFunc now = platform::Now)
        : dir_(std::move(dir)), now_(std::move(now)) {}

    // New keys for the four roles and for development; refuses to overwrite.
    platform::Status Keygen();
    // Root version 1 naming the role keys, and empty target lists.
    platform::Status Init();
    // A new version of an app from a folder (manifest.json and the
    // executable the manifest names, signed here with the development key)
    // or from a package file (taken as it is). Gives the version number.
    platform::Result<int64_t> Add(const std::filesystem::path& appOrPackage, std::string_view stream);
    // A system image as release `version`.
    platform::Status Release(const std::filesystem::path& image, int64_t version, std::string_view stream);
    // Signs the drafts as new target files, then a new snapshot and timestamp.
    platform::Status Publish();
    // A new key for `role` and a new root naming it, signed by the old and
    // (for root) the new root key; then publishes.
    platform::Status Rotate(std::string_view role);

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path Public() const { return dir_ / "public"; }
    platform::Result<Signer> Key(std::string_view name) const;
    platform::Result<update::Root> CurrentRoot() const;

private:
    platform::Time now() const;
    platform::Result<State> loadState() const;
    platform::Status saveState(const State& s) const;
    // Writes `record` (a record with a Header) signed by `signers` for `role`.
    template <class Record>
    platform::Status writeSigned(const std::string& name, const Record& record, std::string_view role,
                                 const std::vector<const Signer*>& signers) const;
    platform::Status writeRoot(int64_t version, const std::vector<const Signer*>& signers) const;

    std::filesystem::path dir_;
    platform::NowFunc now_;
};

}  // namespace repo
