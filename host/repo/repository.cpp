/*
 * Turns a folder of keys and unsigned drafts into a tree of signed metadata that devices can
 * fetch. Keygen comes first and Init second; after that Add and Release store files in the public
 * tree and edit the drafts, and Publish signs the drafts into new numbered files. Rotate replaces
 * a key, writes the next root and ends in Publish too. The methods keep nothing in memory between
 * calls: they share the key files, the drafts and the version numbers in state.json, so what one
 * step must see has to be on disk before it starts.
 */
#include "host/repo/repository.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "host/repo/files.h"
#include "manifest/manifest.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "update/package.h"

// These names are the keys in state.json, so changing one stops existing repositories from loading
// as before. The specialization must stand before the first use of readJSON or writeJSON with
// State.
template <>
struct platform::json::Fields<repo::State> {
    static constexpr auto list = std::make_tuple(
        Field("root", &repo::State::Root), Field("targets", &repo::State::Targets),
        Field("snapshot", &repo::State::Snapshot), Field("timestamp", &repo::State::Timestamp));
};

namespace repo {

namespace fs = std::filesystem;

namespace {

platform::Error failure(std::string message) { return platform::Error::New(std::move(message)); }

template <class T>
platform::Result<T> readJSON(const fs::path& path) {
    auto data = TRY(ReadFile(path));
    auto v = platform::json::Unmarshal<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // The path is added to parse errors, so the message tells which JSON file is bad.
    if (!v) return platform::Fail(v.error().Wrap(path.string()));
    return v;
}

// Indented, unlike the signed files. The layout of a draft doesn't matter, because Publish parses
// it and marshals the record anew before signing.
template <class T>
platform::Status writeJSON(const fs::path& path, const T& v) {
    return WriteFile(path, platform::json::MarshalIndent(v) + "\n");
}

platform::Status makeDir(const fs::path& path, mode_t mode) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return platform::Fail(failure(fmt::format("making {}: {}", path.string(), ec.message())));
    // Set apart from the creation, so the mode doesn't depend on the umask and also reaches a
    // folder that already existed. Parents made on the way keep their default mode.
    chmod(path.c_str(), mode);
    return platform::Ok();
}

// The path is relative to the public tree, the form in which a device asks for the file.
update::Target targetOf(std::string path, std::span<const uint8_t> data) {
    return {std::move(path), int64_t(data.size()), update::Hash(data)};
}

update::FileMeta metaOf(int64_t version, std::span<const uint8_t> data) {
    return {version, int64_t(data.size()), update::Hash(data)};
}

}  // namespace

// Metadata times are written to the second.
platform::Time Repository::now() const { return std::chrono::floor<std::chrono::seconds>(now_()); }

// Read from disk at each call, so a key that Rotate has just written is the one the next root and
// the next Publish use.
platform::Result<Signer> Repository::Key(std::string_view name) const {
    auto pem = TRY(ReadFile(dir_ / "keys" / fmt::format("{}.pem", name)));
    return Signer::FromPEM(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
}

platform::Result<State> Repository::loadState() const { return readJSON<State>(dir_ / "work" / "state.json"); }
platform::Status Repository::saveState(const State& s) const { return writeJSON(dir_ / "work" / "state.json", s); }

platform::Result<update::Root> Repository::CurrentRoot() const {
    State s = TRY(loadState());
    auto m = TRY(readJSON<update::Metadata>(Public() / update::Versioned(s.Root, "root.json")));
    // Signed holds the root as JSON text inside the outer file, hence the second parse.
    return platform::json::Unmarshal<update::Root>(m.Signed.Text);
}

platform::Status Repository::Keygen() {
    TRY(makeDir(dir_ / "keys", 0700));
    std::vector<std::string_view> names(std::begin(Roles), std::end(Roles));
    names.push_back(developmentKey);
    // All names are checked before the first key is made. If only targets.pem exists, the call
    // fails without having written a new root.pem.
    for (auto name : names)
        if (fs::exists(dir_ / "keys" / fmt::format("{}.pem", name)))
            return platform::Fail(failure(fmt::format("{} already has keys", dir_.string())));
    for (auto name : names) {
        Signer key = TRY(Signer::Generate());
        TRY(WriteFile(dir_ / "keys" / fmt::format("{}.pem", name), key.PEM(), 0600));
    }
    return platform::Ok();
}

template <class Record>
platform::Status Repository::writeSigned(const std::string& name, const Record& record, std::string_view role,
                                         const std::vector<const Signer*>& signers) const {
    update::Metadata m;
    // Marshalled once: the signatures cover these exact bytes, and the same text goes into the
    // file. The role enters through the purpose, so a signature made for one role doesn't count
    // for another even under the same key.
    m.Signed.Text = platform::json::Marshal(record);
    for (const Signer* s : signers)
        m.Signatures.push_back(
            {s->ID().String(), platform::HexEncode(s->Sign(update::purpose(role), platform::Bytes(m.Signed.Text)))});
    return WriteFile(Public() / name, platform::json::Marshal(m) + "\n");
}

// Names the keys now in the keys folder, one for each role with a threshold of 1. The signers are
// passed in because on a root rotation the old root key is no longer the one in root.pem.
platform::Status Repository::writeRoot(int64_t version, const std::vector<const Signer*>& signers) const {
    update::Root root;
    root.Header = {"root", version, now() + update::RootLife};
    for (auto role : Roles) {
        Signer key = TRY(Key(role));
        root.Keys[key.ID().String()] = platform::HexEncode(key.Public());
        root.Roles[std::string(role)] = {{key.ID().String()}, 1};
    }
    return writeSigned(update::Versioned(version, "root.json"), root, "root", signers);
}

platform::Status Repository::Init() {
    // state.json marks a finished setup. It is written after the folders, root and drafts, so an
    // Init that failed before that point can be run again.
    if (fs::exists(dir_ / "work" / "state.json"))
        return platform::Fail(failure(fmt::format("{} is already a repository", dir_.string())));
    TRY(makeDir(dir_ / "work", 0755));
    TRY(makeDir(Public() / "apps", 0755));
    TRY(makeDir(Public() / "images", 0755));
    Signer rootKey = TRY(Key("root"));
    TRY(writeRoot(1, {&rootKey}));
    update::AppsRecord apps;
    // The type is enough for a draft; Publish replaces the whole header with a version and an
    // expiry.
    apps.Header.Type = "apps";
    update::System system;
    system.Header.Type = "system";
    TRY(writeJSON(dir_ / "work" / "apps.json", apps));
    TRY(writeJSON(dir_ / "work" / "system.json", system));
    // The root is already at 1. The others start at 0 because Publish counts up before it signs,
    // so the first files are 1.apps.json, 1.system.json and 1.snapshot.json.
    TRY(saveState({1, 0, 0, 0}));
    return Publish();
}

platform::Result<int64_t> Repository::Add(const fs::path& appOrPackage, std::string_view stream) {
    update::AppFiles files;
    // Both branches end with the same filled files, a folder by signing here and a package by
    // unpacking with the signatures it came with. What follows is common to the two.
    if (fs::is_directory(appOrPackage)) {
        auto manifestBytes = TRY(ReadFile(appOrPackage / "manifest.json"));
        auto m = manifest::Parse(manifestBytes);
        if (!m) return platform::Fail(m.error().Wrap((appOrPackage / "manifest.json").string()));
        Signer dev = TRY(Key(developmentKey));
        files.Name = m->Name;
        files.Executable = TRY(ReadFile(appOrPackage / m->Name));
        files.Manifest = std::move(manifestBytes);
        files.Signature = dev.Sign(executablePurpose, files.Executable);
        files.ManifestSig = dev.Sign(manifestPurpose, files.Manifest);
    } else {
        auto data = TRY(ReadFile(appOrPackage));
        files = TRY(update::Unpackage(data));
    }
    // For a package this is the first look at its manifest; for a folder the name comes from the
    // manifest, so the comparison below holds by itself.
    auto m = manifest::Parse(files.Manifest);
    if (!m) return platform::Fail(m.error().Wrap(files.Name));
    if (m->Name != files.Name)
        return platform::Fail(failure(fmt::format("the manifest names {:?}, the package {:?}", m->Name, files.Name)));

    std::map<std::string, std::vector<uint8_t>> named = {{files.Name, files.Executable},
                                                         {files.Name + ".sig", files.Signature},
                                                         {files.Name + ".manifest", files.Manifest},
                                                         {files.Name + ".manifest.sig", files.ManifestSig}};
    auto package = TRY(update::Package(files.Name, named));

    auto apps = TRY(readJSON<update::AppsRecord>(dir_ / "work" / "apps.json"));
    // Creates the entry when the app is new. The title follows the manifest added last, whatever
    // its stream.
    update::App& app = apps.Apps[files.Name];
    app.Title = m->Title;
    int64_t version = 1;
    // Numbers run across all streams of an app: after 1 for release and 2 for development the next
    // is 3 on either. An app with no versions gets 1.
    for (const auto& v : app.Versions) version = std::max(version, v.Version + 1);
    std::string path = fmt::format("apps/{}-{}.tar", files.Name, version);
    // Stored before the draft is saved, so a failed write leaves no draft entry that points to a
    // missing file.
    TRY(WriteFile(Public() / path, package));
    app.Versions.push_back({version, fmt::format("{}", version), std::string(stream), targetOf(path, package),
                            m->Permissions, 0});
    TRY(writeJSON(dir_ / "work" / "apps.json", apps));
    return version;
}

platform::Status Repository::Release(const fs::path& image, int64_t version, std::string_view stream) {
    auto data = TRY(ReadFile(image));
    auto system = TRY(readJSON<update::System>(dir_ / "work" / "system.json"));
    for (const auto& r : system.Releases)
        if (r.Version == version && r.Channel == stream)
            return platform::Fail(failure(fmt::format("release {} is already published", version)));
    std::string path = fmt::format("images/system-{}.img", version);
    TRY(WriteFile(Public() / path, data));
    system.Releases.push_back(
        {std::string(stream), "amd64", version, fmt::format("{}", version), targetOf(path, data), now(), {}});
    return writeJSON(dir_ / "work" / "system.json", system);
}

platform::Status Repository::Publish() {
    State state = TRY(loadState());
    // Taken once, so the expiry times of one publication are all counted from the same moment.
    platform::Time now = this->now();
    // All keys are loaded before anything is written, so a missing one stops the call with the
    // public tree unchanged.
    Signer targets = TRY(Key("targets")), snapshotKey = TRY(Key("snapshot")), timestampKey = TRY(Key("timestamp"));

    // Both lists share this number and are signed anew even if only one draft changed: from 1, the
    // next call writes 2.apps.json and 2.system.json.
    ++state.Targets;
    auto apps = TRY(readJSON<update::AppsRecord>(dir_ / "work" / "apps.json"));
    auto system = TRY(readJSON<update::System>(dir_ / "work" / "system.json"));
    apps.Header = {"apps", state.Targets, now + update::TargetsLife};
    system.Header = {"system", state.Targets, now + update::TargetsLife};
    TRY(writeSigned(update::Versioned(state.Targets, "apps.json"), apps, "targets", {&targets}));
    TRY(writeSigned(update::Versioned(state.Targets, "system.json"), system, "targets", {&targets}));

    ++state.Snapshot;
    update::Snapshot snapshot;
    snapshot.Header = {"snapshot", state.Snapshot, now + update::SnapshotLife};
    for (const char* name : {"apps.json", "system.json"}) {
        // Read back from the tree, so length and hash cover the file as served, with its
        // signatures and final newline. The entry is keyed by the name without the number, which
        // goes into the meta as the version.
        auto data = TRY(ReadFile(Public() / update::Versioned(state.Targets, name)));
        snapshot.Meta[name] = metaOf(state.Targets, data);
    }
    std::string snapshotName = update::Versioned(state.Snapshot, "snapshot.json");
    TRY(writeSigned(snapshotName, snapshot, "snapshot", {&snapshotKey}));

    ++state.Timestamp;
    update::Timestamp timestamp;
    timestamp.Header = {"timestamp", state.Timestamp, now + update::TimestampLife};
    timestamp.Snapshot = metaOf(state.Snapshot, TRY(ReadFile(Public() / snapshotName)));
    // Replaced last. Until then a device still finds the old timestamp, which leads to the old
    // numbered snapshot and lists, and these stay in place.
    TRY(writeSigned("timestamp.json", timestamp, "timestamp", {&timestampKey}));
    return saveState(state);
}

platform::Status Repository::Rotate(std::string_view role) {
    // The development key is not among the roles, so it can't be rotated here.
    if (std::find(std::begin(Roles), std::end(Roles), role) == std::end(Roles))
        return platform::Fail(failure(fmt::format("no role {:?}", role)));
    State state = TRY(loadState());
    // Loaded before the rename, because for "root" the rename moves this very file away.
    Signer oldRoot = TRY(Key("root"));
    auto keyPath = dir_ / "keys" / fmt::format("{}.pem", role);
    Signer fresh = TRY(Signer::Generate());
    // The old key stays beside the new one until the new root is out.
    std::error_code ec;
    // Uses the root version before it is raised: with root 1 current, targets.pem becomes
    // targets.pem.1.
    fs::rename(keyPath, fs::path(keyPath) += fmt::format(".{}", state.Root), ec);
    if (ec) return platform::Fail(failure(fmt::format("keeping the old {} key: {}", role, ec.message())));
    TRY(WriteFile(keyPath, fresh.PEM(), 0600));
    std::vector<const Signer*> signers = {&oldRoot};
    // Devices check a new root with the old root's key, and a changed root key must sign the root
    // that introduces it. For other roles the root key stays and signs alone.
    if (role == "root") signers.push_back(&fresh);
    ++state.Root;
    // Reads the role keys from disk, so the fresh key must have been written by now.
    TRY(writeRoot(state.Root, signers));
    // Must come before Publish, which loads state.json itself and saves it again; otherwise the
    // new root number would be lost.
    TRY(saveState(state));
    return Publish();
}

}  // namespace repo
