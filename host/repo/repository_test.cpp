/*
 * Builds real repositories in temporary folders and looks at them from the device's side, through
 * an update::Client that fetches from the public tree. Fixture makes the published starting point,
 * device gives a client that trusts a chosen root, and fetchApp runs refresh, lookup, download and
 * unpacking as one step whose error can be compared. The tests follow the good path, then key
 * rotation, then a table of altered trees that must be refused with a given message. In that table
 * it matters whether the client is made before or after the change.
 */
#include "host/repo/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "update/client.h"
#include "update/errors.h"
#include "update/package.h"

namespace repo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh folder and removes it with its contents at the end of the scope.
struct TempDir {
    fs::path Path;
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string
        // and not a constant.
        std::string tmpl = (fs::temp_directory_path() / "zem-repo-XXXXXX").string();
        Path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(Path); }
};

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The device's fetch function over the public tree: a missing file is not
// in the repository, a file longer than the limit is refused unread.
update::Fetch folderFetch(const fs::path& pub) {
    // pub is captured by value, because the client keeps the function after the caller's path may
    // be gone.
    return [pub](std::string_view name, int64_t max) -> platform::Result<std::vector<uint8_t>> {
        if (!fs::exists(pub / name)) return platform::Fail(update::ErrNotFound);
        auto data = TRY(ReadFile(pub / name));
        if (int64_t(data.size()) > max) return platform::Fail(update::ErrLength);
        return data;
    };
}

// A device that trusts `root` as it is (no signature: the built-in root).
update::Client device(const fs::path& pub, const update::Root& root, platform::NowFunc now = platform::Now) {
    // The Metadata has no signatures at all; the client takes the root in its starting state as
    // given.
    update::Metadata m;
    m.Signed.Text = platform::json::Marshal(root);
    std::string file = platform::json::Marshal(m);
    auto c = update::Client::NewClient({.Root = {file.begin(), file.end()}}, folderFetch(pub), std::move(now));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
}

// What a device does to install an app: refresh its view of the
// repository, then download and unpack the app's latest package.
platform::Result<update::AppFiles> fetchApp(update::Client& client, const std::string& name,
                                            std::string_view stream) {
    // Comes first because the apps list is read from the client without a null check below; a
    // failed refresh returns here with its own error.
    TRY(client.Refresh());
    auto app = client.Apps()->Apps.find(name);
    if (app == client.Apps()->Apps.end()) return platform::Fail(update::ErrNotFound);
    // "release" also finds versions added with an empty stream, as the fixture adds version 1.
    auto latest = app->second.LatestOn(stream);
    if (!latest) return platform::Fail(update::ErrNotFound);
    auto package = TRY(client.Download(latest->Package.Path, latest->Package.Length, latest->Package.SHA256));
    return update::Unpackage(package);
}

platform::Status writeApp(const fs::path& folder, const std::string& name, const std::string& body) {
    fs::create_directories(folder);
    // Doubled braces are fmt's escape, so for notes this writes
    // {"name":"notes","permissions":["network"]}. The executable below must carry the same name,
    // since Add looks for it by the manifest's name.
    TRY(WriteFile(folder / "manifest.json", fmt::format(R"({{"name":"{}","permissions":["network"]}})", name)));
    return WriteFile(folder / name, body, 0755);
}

// A repository made with the tools: keys, root 1, "notes" version 1 on the
// release stream and version 2 on the development stream, a system release,
// published; the device trusts root 1.
struct Fixture {
    // Declared first: Repo is built from its path, and the folder is removed only after the other
    // members are gone.
    TempDir Dir;
    Repository Repo{Dir.Path / "repo"};
    update::Root Trusted;
    std::vector<uint8_t> FirstTimestamp;  // as Init published it
    platform::Duration DeviceAhead{};     // how far the device's clock is ahead

    // Init publishes version 1 of the lists, snapshot and timestamp, and the Publish at the end
    // makes version 2, while the root stays at 1. The tests rely on these numbers when they name
    // files such as 2.snapshot.json.
    Fixture() {
        EXPECT_TRUE(Repo.Keygen());
        EXPECT_TRUE(Repo.Init());
        // Must be kept now: timestamp.json has no number in its name, so the second Publish
        // overwrites it.
        FirstTimestamp = *ReadFile(Pub() / "timestamp.json");
        EXPECT_TRUE(writeApp(Dir.Path / "v1", "notes", "notes one"));
        EXPECT_TRUE(writeApp(Dir.Path / "v2", "notes", "notes two"));
        EXPECT_EQ(*Repo.Add(Dir.Path / "v1", ""), 1);
        EXPECT_EQ(*Repo.Add(Dir.Path / "v2", "development"), 2);
        EXPECT_TRUE(WriteFile(Dir.Path / "image", std::string("system image")));
        EXPECT_TRUE(Repo.Release(Dir.Path / "image", 7, ""));
        EXPECT_TRUE(Repo.Publish());
        Trusted = *Repo.CurrentRoot();
    }
    fs::path Pub() const { return Repo.Public(); }
};

TEST(Repository, TheWholeFlowVerifiesOnTheDevice) {
    Fixture f;
    for (auto name : {"root", "timestamp", "snapshot", "targets", "development"}) {
        struct stat st {};
        ASSERT_EQ(stat((f.Dir.Path / "repo" / "keys" / fmt::format("{}.pem", name)).c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions, which must be read and
        // write for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(f.Repo.Keygen());  // never overwrites keys

    update::Client client = device(f.Pub(), f.Trusted);
    auto release = fetchApp(client, "notes", "release");
    ASSERT_TRUE(release) << release.error().Message();
    // Version 2 is newer but sits on the development stream, so a device on release must still get
    // version 1.
    EXPECT_EQ(text(release->Executable), "notes one");
    auto dev = fetchApp(client, "notes", "development");
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ(text(dev->Executable), "notes two");

    // The app's code signatures are the development key's.
    Signer devKey = *f.Repo.Key(developmentKey);
    const codesign::PublicKey trustedDev[] = {devKey.Public()};
    EXPECT_TRUE(codesign::Verify(trustedDev, executablePurpose, dev->Executable, dev->Signature).Err);
    EXPECT_TRUE(codesign::Verify(trustedDev, manifestPurpose, dev->Manifest, dev->ManifestSig).Err);

    // A package added as it is keeps its bytes, and so its hash.
    auto pkg = ReadFile(f.Pub() / "apps" / "notes-1.tar");
    ASSERT_TRUE(pkg);
    ASSERT_TRUE(WriteFile(f.Dir.Path / "given.tar", *pkg));
    // The number is 3, although the highest on this stream is 1, because both streams count
    // together.
    EXPECT_EQ(*f.Repo.Add(f.Dir.Path / "given.tar", ""), 3);
    // Add unpacks the given file and packs it again, so equal hashes show that the packing gives
    // the same bytes each time.
    EXPECT_EQ(update::Hash(*ReadFile(f.Pub() / "apps" / "notes-3.tar")), update::Hash(*pkg));

    // The system release is listed with its image.
    ASSERT_NE(client.System(), nullptr);
    // Nothing was published since the last refresh in fetchApp, so the client's view still holds
    // the release.
    const auto& releases = client.System()->Releases;
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].Version, 7);
    EXPECT_TRUE(client.Download(releases[0].Image.Path, releases[0].Image.Length, releases[0].Image.SHA256));
}

TEST(Repository, RotatedKeysAreFollowedFromTheOldRoot) {
    Fixture f;
    // Each rotation writes one new root, so three of them lead from root 1 to root 4. The device
    // below knows only root 1 and has to get through 2 and 3 to reach the current keys.
    ASSERT_TRUE(f.Repo.Rotate("root"));
    ASSERT_TRUE(f.Repo.Rotate("targets"));
    ASSERT_TRUE(f.Repo.Rotate("timestamp"));
    EXPECT_TRUE(fs::exists(f.Pub() / "4.root.json"));
    update::Client client = device(f.Pub(), f.Trusted);
    auto got = fetchApp(client, "notes", "release");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(text(got->Executable), "notes one");
    // The client keeps the root file byte for byte, not a marshalled copy of what it parsed.
    EXPECT_EQ(client.State().Root, *ReadFile(f.Pub() / "4.root.json"));

    // Root 2 carries the old and the new root keys' signatures.
    auto data = ReadFile(f.Pub() / "2.root.json");
    auto m = platform::json::Unmarshal<update::Metadata>(text(*data));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Signatures.size(), 2u);
    // Not one of the four roles, so it is refused before a key is touched.
    EXPECT_FALSE(f.Repo.Rotate("mirror"));
}

// Replaces `path` (below the public tree) with what `change` makes of it.
void rewrite(const fs::path& path, const std::function<std::string(std::string)>& change) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
    // on.
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    ASSERT_TRUE(WriteFile(path, change(text(*data))));
}

// Signs `signedText` as `role` would with `key`, for `purposeRole`.
std::string resigned(const std::string& signedText, const Signer& key, std::string_view purposeRole) {
    // The result has just this one signature in place of any earlier ones. Key and purpose are
    // separate arguments, so a case can get one right and the other wrong.
    update::Metadata m;
    m.Signed.Text = signedText;
    m.Signatures.push_back({key.ID().String(),
                            platform::HexEncode(key.Sign(update::purpose(purposeRole), platform::Bytes(signedText)))});
    return platform::json::Marshal(m);
}

// Gives the inner text without the signatures, ready to be changed and passed to resigned.
std::string signedOf(const std::string& file) { return platform::json::Unmarshal<update::Metadata>(file)->Signed.Text; }

// Each case spoils one thing and keeps the rest valid, so that the wanted message shows which
// check refused it.
TEST(Repository, AttacksAreRefused) {
    struct Case {
        std::string Name;
        // Changes the published tree, or the device's trusted root.
        std::function<void(Fixture&)> Attack;
        const platform::Error* Want;  // identity, or nullptr to compare the text only
        std::string WantText;
        bool SeenBefore = false;  // the device refreshed once before the attack
    };
    const std::vector<Case> cases = {
        {"an arbitrary package of the same length",
         [](Fixture& f) {
             // Flipping one bit keeps the length, so the length check passes and only the hash can
             // tell the difference.
             rewrite(f.Pub() / "apps" / "notes-1.tar", [](std::string s) {
                 // A byte of the executable, in the second block.
                 s.replace(600, 1, 1, char(s.at(600) ^ 1));
                 return s;
             });
         },
         &update::ErrHash, "update: a file's hash doesn't match the metadata: apps/notes-1.tar"},
        {"endless data after the package",
         [](Fixture& f) { rewrite(f.Pub() / "apps" / "notes-1.tar", [](std::string s) { return s + std::string(4096, 0); }); },
         &update::ErrLength, "update: a file is longer than the metadata says"},
        // The timestamp is the first file with nothing before it to check
        // its length and digest, so the signature attacks go there.
        {"timestamp signed by the snapshot key",
         [](Fixture& f) {
             // The purpose is right and the key belongs to another role, so none of the signatures
             // count.
             rewrite(f.Pub() / "timestamp.json",
                     [&](std::string s) { return resigned(signedOf(s), *f.Repo.Key("snapshot"), "timestamp"); });
         },
         &update::ErrSignature, "update: not signed by enough of the role's keys (timestamp: 0 of 1)"},
        {"threshold of 2 met by one key signing twice",
         [&](Fixture& f) {
             // Raised in the root the device trusts, not in the published one. The file then has
             // two signatures by one key, which count as one: 1 of 2.
             f.Trusted.Roles["timestamp"].Threshold = 2;
             rewrite(f.Pub() / "timestamp.json", [&](std::string s) {
                 auto m = *platform::json::Unmarshal<update::Metadata>(s);
                 m.Signatures.push_back(m.Signatures[0]);
                 return platform::json::Marshal(m);
             });
         },
         &update::ErrSignature, "update: not signed by enough of the role's keys (timestamp: 1 of 2)"},
        {"timestamp signed for the snapshot purpose",
         [](Fixture& f) {
             // Here the key is right and only the purpose is wrong, which must fail just the same.
             rewrite(f.Pub() / "timestamp.json",
                     [&](std::string s) { return resigned(signedOf(s), *f.Repo.Key("timestamp"), "snapshot"); });
         },
         &update::ErrSignature, "update: not signed by enough of the role's keys (timestamp: 0 of 1)"},
        {"the root names no snapshot role", [](Fixture& f) { f.Trusted.Roles.erase("snapshot"); }, nullptr,
         "update: the root names no keys for snapshot"},
        {"the timestamp role with threshold 0", [](Fixture& f) { f.Trusted.Roles["timestamp"].Threshold = 0; }, nullptr,
         "update: the root names no keys for timestamp"},
        {"the snapshot served as the timestamp, signed by the timestamp key",
         [](Fixture& f) {
             // The signature is valid for the timestamp role, so the type in the header is what
             // gives the file away.
             std::string snapshot = signedOf(text(*ReadFile(f.Pub() / "2.snapshot.json")));
             rewrite(f.Pub() / "timestamp.json",
                     [&](std::string) { return resigned(snapshot, *f.Repo.Key("timestamp"), "timestamp"); });
         },
         nullptr, "update: snapshot metadata signed as timestamp"},
        {"a space added inside signed after signing",
         [](Fixture& f) {
             // The JSON means the same, but the signature covers the text and not the parsed
             // values.
             rewrite(f.Pub() / "timestamp.json", [](std::string s) {
                 s.insert(s.find("\"type\""), " ");
                 return s;
             });
         },
         &update::ErrSignature, "update: not signed by enough of the role's keys (timestamp: 0 of 1)"},
        {"a root by a key the old root does not know",
         [](Fixture& f) {
             Signer stranger = *Signer::Generate();
             auto root = f.Trusted;
             // The next number after the trusted root 1, so the device takes it up as a successor
             // and checks it with root 1's key.
             root.Header.Version = 2;
             ASSERT_TRUE(WriteFile(f.Pub() / "2.root.json", resigned(platform::json::Marshal(root), stranger, "root")));
         },
         &update::ErrSignature, "update: not signed by enough of the role's keys (root: 0 of 1)"},
        // Rollbacks: files the device has seen newer versions of.
        {"an earlier timestamp replayed",
         [](Fixture& f) { ASSERT_TRUE(WriteFile(f.Pub() / "timestamp.json", f.FirstTimestamp)); }, &update::ErrRollback,
         "update: metadata older than what was seen before: timestamp", true},
        {"a new snapshot listing the earlier apps list",
         [](Fixture& f) {
             auto snapshot = *platform::json::Unmarshal<update::Snapshot>(
                 signedOf(text(*ReadFile(f.Pub() / "2.snapshot.json"))));
             auto apps1 = *ReadFile(f.Pub() / "1.apps.json");
             // Signatures, lengths and hashes are all right here, and snapshot and timestamp both
             // rise from 2 to 3. Only the apps list goes back, from 2 to 1, so the refusal must
             // come from comparing that entry with what was seen.
             snapshot.Header.Version = 3;
             snapshot.Meta["apps.json"] = {1, int64_t(apps1.size()), update::Hash(apps1)};
             std::string snapshotFile = resigned(platform::json::Marshal(snapshot), *f.Repo.Key("snapshot"), "snapshot");
             ASSERT_TRUE(WriteFile(f.Pub() / "3.snapshot.json", snapshotFile));
             rewrite(f.Pub() / "timestamp.json", [&](std::string s) {
                 auto ts = *platform::json::Unmarshal<update::Timestamp>(signedOf(s));
                 ts.Header.Version = 3;
                 ts.Snapshot = {3, int64_t(snapshotFile.size()), update::Hash(platform::Bytes(snapshotFile))};
                 return resigned(platform::json::Marshal(ts), *f.Repo.Key("timestamp"), "timestamp");
             });
         },
         &update::ErrRollback, "update: metadata older than what was seen before: apps.json", true},
        {"the repository frozen as it was, a week later", [](Fixture& f) { f.DeviceAhead = 8 * 24h; },
         &update::ErrExpired, "update: metadata has expired: timestamp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh repository for each case, since a change to the tree would spoil the next one.
        Fixture f;
        // Reads DeviceAhead at each call, so a case can move the clock of a client that already
        // exists.
        auto now = [&f] { return platform::Now() + f.DeviceAhead; };
        std::optional<update::Client> client;
        // These clients refresh on the good tree and so remember version 2; without that an old
        // file would be the first they see and could not count as a rollback.
        if (c.SeenBefore) {
            client = device(f.Pub(), f.Trusted, now);
            ASSERT_TRUE(client->Refresh());
        }
        c.Attack(f);
        // Made after the change, so that cases which edit Trusted reach the device.
        if (!client) client = device(f.Pub(), f.Trusted, now);
        const std::string before = platform::json::Marshal(client->State());
        const platform::Time checkedBefore = client->Checked();
        auto got = fetchApp(*client, "notes", "release");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.WantText);
        if (c.Want) {
            // Checks the kind of error apart from its text, which also carries details such as the
            // role or file name.
            EXPECT_TRUE(got.error().Is(*c.Want));
        }
        // In the two package cases the refresh succeeds and only the download fails; the check
        // time moves and the state may change, so the comparison is left out.
        if (client->Checked() == checkedBefore) {  // the refresh failed: it changed nothing
            EXPECT_EQ(platform::json::Marshal(client->State()), before);
        }
    }
}

}  // namespace
}  // namespace repo
