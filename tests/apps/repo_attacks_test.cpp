// The attacks on updates, end to end: a running system installs from a
// server that lies (hostile_repo.py) in front of a real repository, and for
// every attack the request fails with its own error, nothing is installed,
// the registry and the trusted repository state stay as they were, and the
// service goes on answering. The attacks run one after another on one
// system, each arranged on the repository as the one before left it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"
#include "host/repo/repository.h"
#include "platform/json.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/testing/forge.h"
#include "tests/apps/testing/hostile_repo.h"
#include "tests/apps/testing/zem_system.h"
#include "update/client.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Misbehaviour::Act;

// The fixed errors' texts, as the reply carries them.
constexpr std::string_view notFound = "update: not in the repository";
constexpr std::string_view tooLong = "update: a file is longer than the metadata says";
constexpr std::string_view badHash = "update: a file's hash doesn't match the metadata";
constexpr std::string_view rollback = "update: metadata older than what was seen before";
constexpr std::string_view mismatch = "update: metadata doesn't match what the snapshot or timestamp says";
constexpr std::string_view expired = "update: metadata has expired";
constexpr std::string_view notSigned = "update: not signed by enough of the role's keys";

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Every file below `dir` with its contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadHostFile(e.path());
    return files;
}

// The saved repository state without the time of the last refresh, which
// every successful refresh moves.
update::State withoutChecked(const std::string& text) {
    auto s = platform::json::Unmarshal<update::State>(text);
    EXPECT_TRUE(s) << text;
    if (!s) return {};
    s->Checked = {};
    return *s;
}

class Attacks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zem-repo-attacks-XXXXXX").string();
        scratch_ = ::mkdtemp(tmpl.data());
        repo_ = std::make_unique<repo::Repository>(scratch_ / "repo", [this] { return platform::Now() - setBack_; });
        ASSERT_TRUE(repo_->Keygen());
        ASSERT_TRUE(repo_->Init());
        hostile_ = HostileRepo::Start(repo_->Dir(), scratch_).value();
        ASSERT_TRUE(hostile_->Snapshot("init"));
    }
    void TearDown() override {
        system_.reset();
        hostile_.reset();
        fs::remove_all(scratch_);
    }

    fs::path pub() const { return repo_->Public(); }
    std::vector<uint8_t> published(const std::string& name) const { return repo::ReadFile(pub() / name).value(); }

    // An app folder: the test app told apart by what follows it.
    fs::path appFolder(const std::string& name, const std::string& version) {
        const fs::path folder = scratch_ / "src" / fmt::format("{}-{}", name, version);
        WriteHostFile(folder / name, ReadHostFile(ZEM_TEST_APP) + "\nversion " + version + "\n");
        WriteHostFile(folder / "manifest.json", ManifestOf(name));
        return folder;
    }
    void add(const std::string& name, const std::string& version) {
        ASSERT_TRUE(repo_->Add(appFolder(name, version), ""));
    }
    // Lists `package` (bytes of the test's own, written into the tree) as
    // version 1 of `name` in the repository's draft of the apps list.
    void addRaw(const std::string& name, const std::string& path, const std::vector<uint8_t>& package) {
        ASSERT_TRUE(repo::WriteFile(pub() / path, package));
        const fs::path draft = repo_->Dir() / "work" / "apps.json";
        auto apps = platform::json::Unmarshal<update::AppsRecord>(str(repo::ReadFile(draft).value())).value();
        apps.Apps[name] = {.Title = name, .Versions = {{1, "1", "", {path, int64_t(package.size()), update::Hash(package)}}}};
        ASSERT_TRUE(repo::WriteFile(draft, platform::json::MarshalIndent(apps)));
    }
    int64_t timestampVersion() const {
        return ContentOf<update::Timestamp>(published("timestamp.json")).value().Header.Version;
    }

    fs::path scratch_;
    std::chrono::hours setBack_{0};  // the repository's clock, set back for a frozen repository
    std::unique_ptr<repo::Repository> repo_;
    std::unique_ptr<HostileRepo> hostile_;
    std::unique_ptr<ZemSystem> system_;
};

struct Attack {
    std::string Name;
    // Sets the repository and the server up for the attack.
    std::function<void()> Arrange;
    std::vector<std::string> Request;
    // The reply's error, exactly.
    std::string Error;
    // The metadata was honest and the refresh went through: the saved state
    // keeps everything but the time of the check.
    bool Refreshed = false;
};

TEST_F(Attacks, EachFailsWithItsErrorAndChangesNothing) {
    // The repository: notes 1 (installed by the device) and apps that are
    // wrong in themselves though the repository signs them.
    add("notes", "1");
    add("other", "1");
    const repo::Signer dev = repo_->Key("development").value();
    const auto holdsOther = SignedApp(dev, "clock", Bytes("#!clock"), ManifestOf("other"));
    addRaw("clock", "apps/clock-1.tar", PackageOf(holdsOther));
    addRaw("weather", "apps/weather-1.tar", published("apps/other-1.tar"));
    addRaw("network", "apps/network-1.tar", PackageOf(SignedApp(dev, "network", Bytes("#!network"))));
    ASSERT_TRUE(repo_->Publish());

    system_ = ZemSystem::Boot({.Scratch = scratch_, .Repository = repo_->Dir(), .RepositoryURL = hostile_->GuestURL()})
                  .value();
    auto first = system_->Request({"install", "notes"});
    ASSERT_EQ(first.Status, 0) << first.Out << first.Err;
    // Version 2 is out, and the device has seen it offered.
    add("notes", "2");
    ASSERT_TRUE(repo_->Publish());
    ASSERT_TRUE(hostile_->Snapshot("notes-2"));
    ASSERT_EQ(system_->Apps({"check"}).Status, 0);

    const std::string package2 = "apps/notes-2.tar";
    std::vector<uint8_t> arbitrary(published(package2).size());
    std::mt19937 random(7);
    for (auto& b : arbitrary) b = uint8_t(random());

    const std::vector<Attack> attacks = {
        {"the timestamp forbidden", [&] { ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Status, .Code = 403})); },
         {"install", "notes"}, fmt::format("checking for apps: {}", notFound)},
        {"a server error", [&] { ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Status, .Code = 500})); },
         {"check"}, "timestamp.json: 500 Internal Server Error"},
        {"an endless timestamp", [&] { ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Endless})); },
         {"install", "notes"}, fmt::format("checking for apps: timestamp.json: {}", tooLong)},
        {"an endless package", [&] { ASSERT_TRUE(hostile_->Serve(package2, {.Kind = Kind::Endless})); },
         {"install", "notes"}, fmt::format("{}: {}", package2, tooLong), true},
        {"a package of a terabyte", [&] {
             ASSERT_TRUE(hostile_->Serve(package2, {.Kind = Kind::Endless, .Declare = int64_t(1) << 40}));
         }, {"install", "notes"}, fmt::format("{}: {}", package2, tooLong), true},
        {"an arbitrary package", [&] { ASSERT_TRUE(hostile_->Serve(package2, {.Kind = Kind::Bytes, .Bytes = arbitrary})); },
         {"install", "notes"}, fmt::format("{}: {}", badHash, package2), true},
        {"a package holding another app's manifest", [] {}, {"install", "clock"},
         "the package holds \"other\"'s manifest", true},
        {"another app's package", [] {}, {"install", "weather"}, "weather's package holds other", true},
        {"an app with a service's name", [] {}, {"install", "network"}, "\"network\" is a service's name", true},
        {"the timestamp rolled back", [&] { ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Replay, .Snapshot = "init"})); },
         {"install", "notes"}, fmt::format("checking for apps: {}: timestamp", rollback)},
        // Mix and match: a new snapshot, and the apps list of an older one
        // under the new list's name.
        {"an older apps list under the new name", [&] {
             ASSERT_TRUE(repo_->Publish());
             const auto v = ContentOf<update::Timestamp>(published("timestamp.json")).value().Header.Version;
             const auto snapshot = ContentOf<update::Snapshot>(published(update::Versioned(v, "snapshot.json"))).value();
             ASSERT_TRUE(hostile_->Serve(update::Versioned(snapshot.Meta.at("apps.json").Version, "apps.json"),
                                         {.Kind = Kind::Swap, .From = "2.apps.json"}));
         }, {"install", "notes"}, fmt::format("checking for apps: {}: apps.json", tooLong)},
        // With the snapshot and timestamp keys stolen: a new snapshot that
        // lists the apps list the device saw before the last.
        {"the snapshot rolled back", [&] {
             const int64_t v = timestampVersion() + 1;
             update::Snapshot snapshot{{"snapshot", v, platform::Now() + update::SnapshotLife},
                                       {{"apps.json", MetaOf(2, published("2.apps.json"))},
                                        {"system.json", MetaOf(2, published("2.system.json"))}}};
             const auto snapshotFile = SignedFile(snapshot, "snapshot", repo_->Key("snapshot").value());
             update::Timestamp ts{{"timestamp", v, platform::Now() + update::TimestampLife}, MetaOf(v, snapshotFile)};
             ASSERT_TRUE(hostile_->Serve(update::Versioned(v, "snapshot.json"), {.Kind = Kind::Bytes, .Bytes = snapshotFile}));
             ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Bytes,
                                                            .Bytes = SignedFile(ts, "timestamp", repo_->Key("timestamp").value())}));
         }, {"install", "notes"}, fmt::format("checking for apps: {}: apps.json", rollback)},
        // A repository frozen a week ago: what it signed then has run out.
        {"a frozen repository", [&] {
             setBack_ = std::chrono::hours(8 * 24);
             ASSERT_TRUE(repo_->Publish());
             setBack_ = {};
         }, {"install", "notes"}, fmt::format("checking for apps: {}: timestamp", expired)},
        // A new root (the timestamp key rotated) that the device took; then
        // root 1 served as root 3.
        {"a root rolled back", [&] {
             ASSERT_TRUE(repo_->Rotate("timestamp"));
             ASSERT_EQ(system_->Apps({"check"}).Status, 0);
             ASSERT_TRUE(hostile_->Serve("3.root.json", {.Kind = Kind::Swap, .From = "1.root.json"}));
         }, {"install", "notes"}, fmt::format("checking for apps: {}", mismatch)},
        // The old timestamp key, stolen, signs a timestamp far ahead: the new
        // root no longer lists it.
        {"a fast-forward timestamp from a rotated key", [&] {
             const int64_t v = timestampVersion();
             update::Timestamp ts{{"timestamp", 1000, platform::Now() + update::TimestampLife},
                                  MetaOf(v, published(update::Versioned(v, "snapshot.json")))};
             ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Bytes,
                                                            .Bytes = SignedFile(ts, "timestamp", KeyFile(repo_->Dir(), "timestamp.pem.1").value())}));
         }, {"install", "notes"}, fmt::format("checking for apps: {} (timestamp: 0 of 1)", notSigned)},
        // The targets key rotated; its old key, and the current snapshot and
        // timestamp keys, sign an apps list offering notes 99.
        {"a compromised targets key after its rotation", [&] {
             ASSERT_TRUE(repo_->Rotate("targets"));
             ASSERT_EQ(system_->Apps({"check"}).Status, 0);
             const int64_t v = timestampVersion() + 1;
             const auto held = ContentOf<update::Snapshot>(published(update::Versioned(v - 1, "snapshot.json"))).value();
             const int64_t targetsVersion = held.Meta.at("apps.json").Version;
             auto apps = ContentOf<update::AppsRecord>(published(update::Versioned(targetsVersion, "apps.json"))).value();
             apps.Header.Version = targetsVersion + 1;
             const auto other = published("apps/other-1.tar");
             apps.Apps["notes"].Versions.push_back(
                 {99, "99", "", {"apps/other-1.tar", int64_t(other.size()), update::Hash(other)}, {}, 0});
             const auto appsFile = SignedFile(apps, "targets", KeyFile(repo_->Dir(), "targets.pem.2").value());
             update::Snapshot snapshot{{"snapshot", v, platform::Now() + update::SnapshotLife},
                                       {{"apps.json", MetaOf(targetsVersion + 1, appsFile)},
                                        {"system.json", held.Meta.at("system.json")}}};
             const auto snapshotFile = SignedFile(snapshot, "snapshot", repo_->Key("snapshot").value());
             update::Timestamp ts{{"timestamp", v, platform::Now() + update::TimestampLife}, MetaOf(v, snapshotFile)};
             ASSERT_TRUE(hostile_->Serve(update::Versioned(targetsVersion + 1, "apps.json"), {.Kind = Kind::Bytes, .Bytes = appsFile}));
             ASSERT_TRUE(hostile_->Serve(update::Versioned(v, "snapshot.json"), {.Kind = Kind::Bytes, .Bytes = snapshotFile}));
             ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Bytes,
                                                            .Bytes = SignedFile(ts, "timestamp", repo_->Key("timestamp").value())}));
         }, {"install", "notes"}, fmt::format("checking for apps: {} (targets: 0 of 1)", notSigned)},
    };

    const fs::path registry = system_->Data() / "installed.json", state = system_->Data() / "repository.json";
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.Name);
        ASSERT_TRUE(hostile_->Clear());
        a.Arrange();
        const std::string registryBefore = ReadHostFile(registry), stateBefore = ReadHostFile(state);
        const auto filesBefore = tree(system_->Data() / "apps");

        auto reply = system_->Request(a.Request);
        EXPECT_EQ(reply.Status, 1) << reply.Out << reply.Err;
        ASSERT_TRUE(reply.Reply) << reply.Out << reply.Err;
        EXPECT_EQ(reply.Reply->Error, a.Error);

        EXPECT_EQ(ReadHostFile(registry), registryBefore);
        if (a.Refreshed) {
            EXPECT_EQ(withoutChecked(ReadHostFile(state)), withoutChecked(stateBefore));
        } else {
            EXPECT_EQ(ReadHostFile(state), stateBefore);
        }
        EXPECT_EQ(tree(system_->Data() / "apps"), filesBefore);
        // Still answering, with notes 1 as it was.
        auto list = system_->Request({"list"});
        ASSERT_EQ(list.Status, 0) << list.Err;
        bool notes1 = false;
        for (const auto& app : list.Reply->Apps) notes1 |= app.Name == "notes" && app.InstalledVersion == 1;
        EXPECT_TRUE(notes1) << list.Out;
        if (HasFatalFailure()) return;
    }

    // Served honestly again, the device takes version 2 and launches it.
    ASSERT_TRUE(hostile_->Clear());
    ASSERT_TRUE(repo_->Publish());
    auto update = system_->Request({"install", "notes"});
    ASSERT_EQ(update.Status, 0) << update.Out << update.Err;
    auto launch = system_->LaunchAndEnd("notes");
    EXPECT_EQ(launch.Status, 0) << launch.Err;
}

// A timestamp far ahead, signed while the key was still trusted, freezes the
// device: the repository's own, lower versions look like rollbacks. Rotating
// the timestamp key gives a root after which the device forgets the held
// timestamp and takes the repository's again.
TEST_F(Attacks, AFastForwardTimestampHoldsOnlyUntilItsKeyIsRotated) {
    add("notes", "1");
    ASSERT_TRUE(repo_->Publish());
    system_ = ZemSystem::Boot({.Scratch = scratch_, .Repository = repo_->Dir(), .RepositoryURL = hostile_->GuestURL()})
                  .value();
    const int64_t v = timestampVersion();
    update::Timestamp ahead{{"timestamp", 1000, platform::Now() + update::TimestampLife},
                            MetaOf(v, published(update::Versioned(v, "snapshot.json")))};
    ASSERT_TRUE(hostile_->Serve("timestamp.json", {.Kind = Kind::Bytes,
                                                   .Bytes = SignedFile(ahead, "timestamp", repo_->Key("timestamp").value())}));
    ASSERT_EQ(system_->Apps({"check"}).Status, 0);
    ASSERT_TRUE(hostile_->Clear());

    ASSERT_TRUE(repo_->Publish());
    auto frozen = system_->Request({"install", "notes"});
    EXPECT_EQ(frozen.Status, 1);
    ASSERT_TRUE(frozen.Reply);
    EXPECT_EQ(frozen.Reply->Error, fmt::format("checking for apps: {}: timestamp", rollback));

    ASSERT_TRUE(repo_->Rotate("timestamp"));
    auto install = system_->Request({"install", "notes"});
    ASSERT_EQ(install.Status, 0) << install.Out << install.Err;
    EXPECT_LT(ContentOf<update::Timestamp>(published("timestamp.json")).value().Header.Version, 1000);
}

// A server that takes the package's request and never answers holds up the
// install, not the service: apps still launch meanwhile. Released, the
// install fails and changes nothing. With ZEM_SOAK, a server that sends a
// byte a second runs into the 120-second limit of a request.
TEST_F(Attacks, ASlowServerHoldsUpTheInstallNotTheService) {
    add("notes", "1");
    ASSERT_TRUE(repo_->Publish());
    system_ = ZemSystem::Boot({.Scratch = scratch_, .Repository = repo_->Dir(), .RepositoryURL = hostile_->GuestURL()})
                  .value();
    ASSERT_EQ(system_->Apps({"install", "notes"}).Status, 0);
    add("notes", "2");
    ASSERT_TRUE(repo_->Publish());
    const fs::path registry = system_->Data() / "installed.json";
    const std::string registryBefore = ReadHostFile(registry);

    const bool soak = std::getenv("ZEM_SOAK") != nullptr;
    ASSERT_TRUE(hostile_->Serve("apps/notes-2.tar", soak ? Misbehaviour{.Kind = Kind::Drip, .Interval = 1.0}
                                                         : Misbehaviour{.Kind = Kind::Stall}));
    auto install = system_->StartApps({"--json", "install", "notes"}).value();
    ASSERT_TRUE(hostile_->WaitForRequest("apps/notes-2.tar"));
    auto launch = system_->LaunchAndEnd("notes");
    EXPECT_EQ(launch.Status, 0) << launch.Err;
    if (!soak) ASSERT_TRUE(hostile_->Release());

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(install->Finish(interop::In(soak ? 200s : 60s)).value(), 1) << install->Out() << install->Err();
    auto reply = platform::json::Unmarshal<apps::Reply>(install->Out());
    ASSERT_TRUE(reply) << install->Out();
    // The request that failed is named, whatever the transfer's reason.
    EXPECT_NE(reply->Error.find("apps/notes-2.tar"), std::string::npos) << reply->Error;
    if (soak) {
        EXPECT_NE(reply->Error.find("time limit"), std::string::npos) << reply->Error;
        EXPECT_GT(std::chrono::steady_clock::now() - started, 60s);
    }
    EXPECT_EQ(ReadHostFile(registry), registryBefore);
    auto list = system_->Request({"list"});
    EXPECT_EQ(list.Status, 0) << list.Err;
}

}  // namespace
}  // namespace apps::testing
