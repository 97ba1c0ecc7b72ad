/*
 * Runs the client against signed repositories that the tests build in temporary folders with the
 * host's repository tools. A Fixture ties together the repository, a Server that plays the fetch
 * function and records what was asked, and two separate clocks, one for the repository and one for
 * the client. Tests alter the public files, through the tools or by signing changed records again,
 * and then look at the error, the requests made and the state the client holds. The server reads
 * the folder when a file is asked for, so a change takes effect at the client's next request.
 */
#include "update/client.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"
#include "host/repo/repository.h"
#include "platform/encoding.h"
#include "update/errors.h"
#include "update/package.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

constexpr hours day{24};
// Fixed, so that expiry times and the saved JSON come out the same in each run.
const platform::Time start = *platform::ParseRFC3339("2026-06-01T00:00:00Z");
// One shared object, so that a case can check by identity that the client handed on this error.
const platform::Error errReset = platform::Error::New("fetch: connection reset");

// Gives each fixture a folder of its own and deletes it with its contents when the fixture ends.
struct TempDir {
    fs::path Path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "zem-client-XXXXXX").string();
        Path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(Path); }
};

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The repository's public folder as a fetch function sees it, recording
// every name asked for and the limit it was asked with.
struct Server {
    fs::path Dir;
    // As a real fetch function does, a file longer than the limit is refused
    // unread; false serves it anyway, so the client's own check must catch it.
    bool RefuseLonger = true;
    std::vector<std::string> Fetched;
    std::map<std::string, int64_t> Limits;
    std::string Broken;  // a name whose fetch fails with errReset

    // The returned function holds `this`, so the Server must stay where it is and outlive the
    // clients made with it.
    Fetch Fetcher() {
        return [this](std::string_view name, int64_t max) -> platform::Result<std::vector<uint8_t>> {
            // Recorded before any failure, so that a missing name shows up too, such as the
            // request for the next root that ends the chain.
            Fetched.emplace_back(name);
            Limits[std::string(name)] = max;
            if (name == Broken) return platform::Fail(errReset);
            // Wrap puts the name in front, as in "timestamp.json: update: not in the repository",
            // while the client's own checks put it behind. The expected texts below tell by that
            // order which side refused a file.
            if (!fs::exists(Dir / name)) return platform::Fail(ErrNotFound.Wrap(name));
            auto data = TRY(repo::ReadFile(Dir / name));
            // A file of exactly `max` bytes is served: a limit of 100 refuses 101 bytes, not 100.
            if (RefuseLonger && int64_t(data.size()) > max) return platform::Fail(ErrLength.Wrap(name));
            return data;
        };
    }
};

// A repository made with the tools on a test clock: root 1, then "notes"
// version 1 added and published, so the files stand at root 1, targets 2,
// snapshot 2 and timestamp 2. The client's clock is its own.
struct Fixture {
    // Declared first because Repo's path is built from it, and Server's from Repo. Members are
    // destroyed in reverse order, so the folder is removed last.
    TempDir Dir;
    platform::Time RepoNow = start;
    platform::Time ClientNow = start + hours(1);
    repo::Repository Repo{Dir.Path / "repo", [this] { return RepoNow; }};
    struct Server Server{Repo.Public()};
    std::vector<uint8_t> FirstTimestamp;  // as the first publish made it

    Fixture() {
        EXPECT_TRUE(Repo.Keygen());
        EXPECT_TRUE(Repo.Init());
        // Has to be read between Init and Publish: timestamp.json has no version in its name, so
        // the later publish replaces these bytes, which the replay tests need.
        FirstTimestamp = read("timestamp.json");
        fs::create_directories(Dir.Path / "notes");
        EXPECT_TRUE(repo::WriteFile(Dir.Path / "notes" / "manifest.json", R"({"name":"notes"})"));
        EXPECT_TRUE(repo::WriteFile(Dir.Path / "notes" / "notes", "notes, the executable", 0755));
        EXPECT_TRUE(Repo.Add(Dir.Path / "notes", ""));
        EXPECT_TRUE(Repo.Publish());
    }
    // Repo's clock and the functions given to clients hold this fixture's address, so a copy would
    // go on reading the original's clocks.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    fs::path Pub() const { return Repo.Public(); }
    // The result is dereferenced without a check, so `name` must be a file that exists.
    std::vector<uint8_t> read(const std::string& name) const { return *repo::ReadFile(Pub() / name); }
    // ASSERT_TRUE returns from the function it stands in, which must therefore be void. A failure
    // ends Write, not the test that called it.
    void Write(const std::string& name, const std::vector<uint8_t>& data) const {
        ASSERT_TRUE(repo::WriteFile(Pub() / name, data));
    }
    repo::Signer key(std::string_view role) const { return *Repo.Key(role); }

    // The clock reads ClientNow at each call, so a test moves a client's time by assigning to the
    // fixture, even after the client was made.
    Client client(update::State state) {
        auto c = Client::NewClient(std::move(state), Server.Fetcher(), [this] { return ClientNow; });
        EXPECT_TRUE(c) << c.error().Message();
        return std::move(*c);
    }
    // A device that trusts root 1 and has seen nothing else.
    Client fresh() { return client(update::State{.Root = read("1.root.json")}); }
    // A device that has refreshed once against the repository as it stands.
    Client Seen() {
        Client c = fresh();
        auto st = c.Refresh();
        EXPECT_TRUE(st) << st.error().Message();
        return c;
    }

    // The signed content of a published file.
    template <class Record>
    Record SignedRecord(const std::string& name) const {
        // Opens the envelope, then decodes the text inside it, with no look at the signatures. The
        // result is a copy that a test can alter and sign again through Publish.
        auto m = *platform::json::Unmarshal<Metadata>(text(read(name)));
        return *platform::json::Unmarshal<Record>(m.Signed.Text);
    }
    // Publishes `r` as `name`, signed for `role` by `signers`.
    template <class Record>
    void Publish(const std::string& name, const Record& r, std::string_view role,
                 const std::vector<const repo::Signer*>& signers) const {
        Metadata m;
        // Marshalled once, since the signatures must cover the same text that the envelope
        // carries.
        m.Signed.Text = platform::json::Marshal(r);
        // Adds one signature for each signer. Nothing here asks whether a signer belongs to the
        // role, which lets a case sign with the wrong keys.
        for (const auto* s : signers)
            m.Signatures.push_back(
                {s->ID().String(), platform::HexEncode(s->Sign(purpose(role), platform::Bytes(m.Signed.Text)))});
        ASSERT_TRUE(repo::WriteFile(Pub() / name, platform::json::Marshal(m)));
    }
    // Length and digest come from the published bytes but the version from the caller, so a case
    // can list a file under a version its content doesn't carry.
    FileMeta MetaOf(const std::string& name, int64_t version) const {
        auto data = read(name);
        return {version, int64_t(data.size()), Hash(data)};
    }
    // Publishes `snapshot` under its version, and a timestamp one version on
    // that names it.
    void ServeSnapshot(const Snapshot& snapshot) const {
        repo::Signer snapshotKey = key("snapshot"), timestampKey = key("timestamp");
        std::string name = Versioned(snapshot.Header.Version, "snapshot.json");
        Publish(name, snapshot, "snapshot", {&snapshotKey});
        auto ts = SignedRecord<Timestamp>("timestamp.json");
        // One step up, from 2 to 3 in a new fixture, gets the timestamp past its own rollback
        // check, so that a failure comes from what lies behind it.
        ts.Header.Version++;
        // MetaOf reads the file back, so the snapshot must have been published by now.
        ts.Snapshot = MetaOf(name, snapshot.Header.Version);
        Publish("timestamp.json", ts, "timestamp", {&timestampKey});
    }
    // Root 2: root 1 with its root role given to `rootKeys` (threshold: all
    // of them), signed by `signers`.
    void ServeRoot2(const std::vector<const repo::Signer*>& rootKeys,
                    const std::vector<const repo::Signer*>& signers) const {
        auto root = SignedRecord<Root>("1.root.json");
        root.Header.Version = 2;
        Role role;
        for (const auto* k : rootKeys) {
            // Root 1's keys stay in the key table. Only the root role's list of key IDs is
            // replaced, so the other roles keep their keys.
            root.Keys[k->ID().String()] = platform::HexEncode(k->Public());
            role.KeyIDs.push_back(k->ID().String());
        }
        // With two keys the threshold is 2, and signatures by other keys count as 0 of 2.
        role.Threshold = int64_t(rootKeys.size());
        root.Roles["root"] = role;
        Publish("2.root.json", root, "root", signers);
    }
};

TEST(Client, FollowsTheRootChainThenTheTimestampAndStopsWhenNothingIsNew) {
    Fixture f;
    // Each rotation publishes a new root and new lists: roots go from 1 to 3, and the snapshot and
    // lists from 2 to 4. The client therefore also asks for 4.root.json, finds it missing and goes
    // on to the timestamp.
    ASSERT_TRUE(f.Repo.Rotate("root"));
    ASSERT_TRUE(f.Repo.Rotate("timestamp"));
    Client c = f.fresh();
    ASSERT_TRUE(c.Refresh());
    const std::vector<std::string> all = {"2.root.json",     "3.root.json",   "4.root.json", "timestamp.json",
                                          "4.snapshot.json", "4.system.json", "4.apps.json"};
    EXPECT_EQ(f.Server.Fetched, all);
    EXPECT_EQ(f.Server.Limits["2.root.json"], maxRoot);
    EXPECT_EQ(f.Server.Limits["timestamp.json"], maxTimestamp);
    // The limit for the snapshot is the exact length that the timestamp gives, not a fixed maximum
    // as for the two files above.
    EXPECT_EQ(f.Server.Limits["4.snapshot.json"], int64_t(f.read("4.snapshot.json").size()));
    EXPECT_EQ(c.State().Root, f.read("3.root.json"));
    EXPECT_EQ(c.Checked(), f.ClientNow);
    ASSERT_NE(c.Apps(), nullptr);
    ASSERT_NE(c.System(), nullptr);
    EXPECT_EQ(c.Apps()->Header.Version, 4);
    EXPECT_TRUE(c.Apps()->Apps.contains("notes"));
    EXPECT_FALSE(c.Stale());

    // The same timestamp again ends the refresh, which still counts as one.
    f.Server.Fetched.clear();
    // Moves the clock, so that a Checked time left over from the first refresh would show.
    f.ClientNow += hours(1);
    ASSERT_TRUE(c.Refresh());
    // The request for a next root is made again each time. The snapshot version is unchanged, so
    // nothing after the timestamp is fetched.
    EXPECT_EQ(f.Server.Fetched, (std::vector<std::string>{"4.root.json", "timestamp.json"}));
    EXPECT_EQ(c.Checked(), f.ClientNow);
}

TEST(Client, FollowsAtMost64RootsARefresh) {
    Fixture f;
    for (int i = 0; i < maxRoots; ++i) ASSERT_TRUE(f.Repo.Rotate("root"));  // roots 2 to 65
    ASSERT_TRUE(f.Repo.Rotate("root"));                                      // 66
    Client c = f.fresh();
    ASSERT_TRUE(c.Refresh());
    EXPECT_EQ(c.State().Root, f.read("65.root.json"));
    // Requests 0 to 63 are for roots 2 to 65, so the one at index 64 must already be the
    // timestamp, with root 66 not yet asked for.
    EXPECT_EQ(f.Server.Fetched.at(maxRoots), "timestamp.json");
    // Starts from the stored root 65 and so reaches the one version that was left.
    ASSERT_TRUE(c.Refresh());
    EXPECT_EQ(c.State().Root, f.read("66.root.json"));
}

// Each case brings a client to a known state, makes one change to the repository, the server or
// the clock, and expects the refresh to fail with a given error. The client's state is compared
// before and after.
TEST(Client, AFailedRefreshChangesNothing) {
    struct Case {
        std::string Name;
        bool SeenBefore;  // the device refreshed once before the change
        std::function<void(Fixture&)> Change;
        const platform::Error* Want;  // by identity
        std::string WantText;
    };
    // The added newline is mere white space to JSON, so the file still decodes and only its length
    // and digest give it away.
    auto longerSnapshot = [](Fixture& f) {
        auto data = f.read("2.snapshot.json");
        data.push_back('\n');
        f.Write("2.snapshot.json", data);
    };
    const std::vector<Case> cases = {
        {"a root of version 5 served as version 2", false,
         [](Fixture& f) {
             // Signed by the key that root 1 trusts and with the root role unchanged, so both
             // signature checks pass and only the version check can refuse it.
             auto root = f.SignedRecord<Root>("1.root.json");
             root.Header.Version = 5;
             repo::Signer rootKey = f.key("root");
             f.Publish("2.root.json", root, "root", {&rootKey});
         },
         &ErrMismatch, ErrMismatch.Message()},
        {"a new root signed only by its own keys", false,
         [](Fixture& f) {
             // The two new keys meet root 2's own threshold, but root 1 knows neither, so the
             // check under the old root counts 0 of 1.
             repo::Signer a = *repo::Signer::Generate(), b = *repo::Signer::Generate();
             f.ServeRoot2({&a, &b}, {&a, &b});
         },
         &ErrSignature, "update: not signed by enough of the role's keys (root: 0 of 1)"},
        {"a new root signed only by the old keys", false,
         [](Fixture& f) {
             // The reverse of the case before: root 1 accepts the old key's signature, then root 2
             // finds none from its own two keys, hence 0 of 2.
             repo::Signer a = *repo::Signer::Generate(), b = *repo::Signer::Generate(), old = f.key("root");
             f.ServeRoot2({&a, &b}, {&old});
         },
         &ErrSignature, "update: not signed by enough of the role's keys (root: 0 of 2)"},
        {"an earlier timestamp replayed", true, [](Fixture& f) { f.Write("timestamp.json", f.FirstTimestamp); },
         &ErrRollback, "update: metadata older than what was seen before: timestamp"},
        {"a newer timestamp naming an earlier snapshot", true,
         [](Fixture& f) {
             auto ts = f.SignedRecord<Timestamp>("timestamp.json");
             // The timestamp's own version rises from 2 to 3, so what trips the check is the
             // snapshot it names, 1 against the held 2.
             ts.Header.Version++;
             ts.Snapshot = f.MetaOf("1.snapshot.json", 1);
             repo::Signer key = f.key("timestamp");
             f.Publish("timestamp.json", ts, "timestamp", {&key});
         },
         &ErrRollback, "update: metadata older than what was seen before: timestamp"},
        {"a snapshot dropping apps.json", true,
         [](Fixture& f) {
             auto snapshot = f.SignedRecord<Snapshot>("2.snapshot.json");
             // A version other than the held 2 is needed, or the client would stop early and not
             // compare the two snapshots.
             snapshot.Header.Version = 3;
             snapshot.Meta.erase("apps.json");
             f.ServeSnapshot(snapshot);
         },
         &ErrRollback, "update: metadata older than what was seen before: apps.json"},
        {"a snapshot taking apps.json back a version", true,
         [](Fixture& f) {
             auto snapshot = f.SignedRecord<Snapshot>("2.snapshot.json");
             snapshot.Header.Version = 3;
             // The earlier file is listed with its true length and digest, so the step from
             // version 2 back to 1 is all that is wrong.
             snapshot.Meta["apps.json"] = f.MetaOf("1.apps.json", 1);
             f.ServeSnapshot(snapshot);
         },
         &ErrRollback, "update: metadata older than what was seen before: apps.json"},
        {"a snapshot a byte longer than the timestamp says, refused by the fetch", false, longerSnapshot,
         &ErrLength, "2.snapshot.json: update: a file is longer than the metadata says"},
        {"a snapshot a byte longer than the timestamp says, returned by the fetch", false,
         [&](Fixture& f) {
             longerSnapshot(f);
             // With the server's own limit off, the long file reaches the client, whose length
             // check then reports it with "snapshot" behind the message.
             f.Server.RefuseLonger = false;
         },
         &ErrLength, "update: a file is longer than the metadata says: snapshot"},
        {"a snapshot of another version than the timestamp names", false,
         [](Fixture& f) {
             // Version 1's content under version 3's name. Length and digest are taken from this
             // file and match, so only the version inside it disagrees.
             f.Write("3.snapshot.json", f.read("1.snapshot.json"));
             auto ts = f.SignedRecord<Timestamp>("timestamp.json");
             ts.Header.Version++;
             ts.Snapshot = f.MetaOf("3.snapshot.json", 3);
             repo::Signer key = f.key("timestamp");
             f.Publish("timestamp.json", ts, "timestamp", {&key});
         },
         &ErrMismatch, "update: metadata doesn't match what the snapshot or timestamp says: snapshot version"},
        {"a snapshot without the system list", false,
         [](Fixture& f) {
             auto snapshot = f.SignedRecord<Snapshot>("2.snapshot.json");
             snapshot.Header.Version = 3;
             // This device holds no snapshot, so the missing name can't count as a rollback. It is
             // the lookup in fetchTarget that fails.
             snapshot.Meta.erase("system.json");
             f.ServeSnapshot(snapshot);
         },
         &ErrMismatch, "update: metadata doesn't match what the snapshot or timestamp says: the snapshot has no system.json"},
        {"a byte of the apps list changed", false,
         [](Fixture& f) {
             auto data = f.read("2.apps.json");
             // Flipping one bit keeps the length, so the digest check has to catch it.
             data[data.size() / 2] ^= 1;
             f.Write("2.apps.json", data);
         },
         &ErrHash, "update: a file's hash doesn't match the metadata: apps.json"},
        {"the earlier apps list under the name of the current one", false,
         [](Fixture& f) { f.Write("2.apps.json", f.read("1.apps.json")); }, &ErrLength,
         "update: a file is longer than the metadata says: apps.json"},
        {"the earlier apps list listed as a newer version", true,
         [](Fixture& f) {
             f.Write("3.apps.json", f.read("1.apps.json"));
             auto snapshot = f.SignedRecord<Snapshot>("2.snapshot.json");
             snapshot.Header.Version = 3;
             // Version 3 is no step back from the held 2, so the rollback check passes. The list's
             // own header still says 1, which the version check finds.
             snapshot.Meta["apps.json"] = f.MetaOf("3.apps.json", 3);
             f.ServeSnapshot(snapshot);
         },
         &ErrMismatch, "update: metadata doesn't match what the snapshot or timestamp says: apps.json version"},
        {"an expired timestamp, everything else fresh", true, [](Fixture& f) { f.ClientNow = start + 8 * day; },
         &ErrExpired, "update: metadata has expired: timestamp"},
        {"an expired root", false, [](Fixture& f) { f.ClientNow = start + 366 * day; }, &ErrExpired,
         "update: metadata has expired: root"},
        {"an expired snapshot behind a fresh timestamp", false,
         [](Fixture& f) {
             f.ClientNow = start + 31 * day;
             auto ts = f.SignedRecord<Timestamp>("timestamp.json");
             // Moves the timestamp's expiry past day 31, so that the check reaches the snapshot.
             // Its version can stay the same, as the device holds no timestamp.
             ts.Header.Expires = start + 60 * day;
             repo::Signer key = f.key("timestamp");
             f.Publish("timestamp.json", ts, "timestamp", {&key});
         },
         &ErrExpired, "update: metadata has expired: snapshot"},
        {"an expired system list behind a fresh snapshot", false,
         [](Fixture& f) {
             f.ClientNow = start + 91 * day;
             auto snapshot = f.SignedRecord<Snapshot>("2.snapshot.json");
             snapshot.Header.Version = 3;
             snapshot.Header.Expires = start + 120 * day;
             f.ServeSnapshot(snapshot);
             // ServeSnapshot has just published a timestamp with the old expiry. It is read back
             // and given a later one, so that at day 91 the system list is the first file found
             // expired.
             auto ts = f.SignedRecord<Timestamp>("timestamp.json");
             ts.Header.Expires = start + 120 * day;
             repo::Signer key = f.key("timestamp");
             f.Publish("timestamp.json", ts, "timestamp", {&key});
         },
         &ErrExpired, "update: metadata has expired: system.json"},
        {"the timestamp missing", true, [](Fixture& f) { fs::remove(f.Pub() / "timestamp.json"); }, &ErrNotFound,
         "timestamp.json: update: not in the repository"},
        {"the next root's fetch failing for another reason than its absence", true,
         [](Fixture& f) { f.Server.Broken = "2.root.json"; }, &errReset, "fetch: connection reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new fixture for each case, since the changes are made to files on disk and must not
        // reach the next case.
        Fixture f;
        Client client = c.SeenBefore ? f.Seen() : f.fresh();
        // Compared as JSON text, which covers the raw files and the Checked time at once.
        const std::string before = platform::json::Marshal(client.State());
        const std::string appsBefore = client.Apps() ? platform::json::Marshal(*client.Apps()) : "";
        const bool staleBefore = client.Stale();
        c.Change(f);
        auto st = client.Refresh();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), c.WantText);
        // Wrapped once more, as a caller might do, to show that the error is still recognised
        // through the added layer.
        EXPECT_TRUE(st.error().Wrap("checking for apps").Is(*c.Want));
        EXPECT_EQ(platform::json::Marshal(client.State()), before);
        EXPECT_EQ(client.Apps() ? platform::json::Marshal(*client.Apps()) : "", appsBefore);
        // Stale also depends on the clock, so a case that moved ClientNow can change the answer
        // with the client untouched. The comparison holds only where the clock stood still.
        if (f.ClientNow == start + hours(1)) {
            EXPECT_EQ(client.Stale(), staleBefore);
        }
    }
}

TEST(Client, ASavedStateKeepsItsRollbackProtection) {
    Fixture f;
    Client first = f.Seen();
    // Goes through JSON text and back, as a state does when it is saved and loaded, instead of
    // handing over the object.
    const std::string saved = platform::json::Marshal(first.State());
    auto state = platform::json::Unmarshal<update::State>(saved);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(*state, first.State());

    Client restored = f.client(*state);
    EXPECT_FALSE(restored.Stale());
    EXPECT_EQ(restored.Checked(), first.Checked());
    // These records are not in the state as such: NewClient decoded them again from the raw files.
    ASSERT_NE(restored.Apps(), nullptr);
    EXPECT_EQ(*restored.Apps(), *first.Apps());
    EXPECT_EQ(*restored.System(), *first.System());

    // The held snapshot guards the target lists...
    auto snapshot = f.SignedRecord<Snapshot>("2.snapshot.json");
    snapshot.Header.Version = 3;
    snapshot.Meta.erase("apps.json");
    // Raises the timestamp to 3 as well, so the refresh passes that check and fails where the held
    // snapshot still lists apps.json.
    f.ServeSnapshot(snapshot);
    auto st = restored.Refresh();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrRollback));
    // ...and the held timestamp the timestamp.
    f.Write("timestamp.json", f.FirstTimestamp);
    // The failed refresh did not keep timestamp 3, so the client still holds version 2, and the
    // replayed version 1 lies below it.
    st = restored.Refresh();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "update: metadata older than what was seen before: timestamp");
    EXPECT_EQ(platform::json::Marshal(restored.State()), saved);
}

TEST(Client, StateIsJSONWithBase64Files) {
    Fixture f;
    Client c = f.fresh();
    // Before a refresh only the root is written: it is the one field without omitEmpty. The
    // doubled braces are fmt's way to write single ones.
    EXPECT_EQ(platform::json::Marshal(c.State()),
              fmt::format(R"({{"root":"{}"}})", platform::Base64Encode(f.read("1.root.json"))));
    ASSERT_TRUE(c.Refresh());
    // The keys come in the order of the Fields list for State, and the checked time is the
    // client's clock, one hour after `start`.
    EXPECT_EQ(platform::json::Marshal(c.State()),
              fmt::format(R"({{"checked":"2026-06-01T01:00:00Z","root":"{}","timestamp":"{}","snapshot":"{}",)"
                          R"("system":"{}","apps":"{}"}})",
                          platform::Base64Encode(f.read("1.root.json")), platform::Base64Encode(f.read("timestamp.json")),
                          platform::Base64Encode(f.read("2.snapshot.json")),
                          platform::Base64Encode(f.read("2.system.json")), platform::Base64Encode(f.read("2.apps.json"))));
}

TEST(Client, NewClientNeedsARootAndDropsWhatNoLongerDecodes) {
    Fixture f;
    EXPECT_FALSE(Client::NewClient(update::State{}, f.Server.Fetcher()));
    auto bad = Client::NewClient(update::State{.Root = {'{'}}, f.Server.Fetcher());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("update: the trusted root: json: "));
    // The envelope has its two fields here, but its signed part is a list where a root needs an
    // object, so the failure differs from the broken text above.
    auto notARoot =
        Client::NewClient(update::State{.Root = bytesOf(R"({"signed":[],"signatures":[]})")}, f.Server.Fetcher());
    ASSERT_FALSE(notARoot);
    EXPECT_TRUE(notARoot.error().Message().starts_with("update: the trusted root: json: "));

    // A damaged timestamp is not restored: the device is stale and the next
    // refresh takes the repository's as if it had held none.
    update::State state = f.Seen().State();
    state.Timestamp = {'x'};
    Client c = f.client(state);
    EXPECT_TRUE(c.Stale());
    ASSERT_NE(c.Apps(), nullptr);
    // The snapshot was restored and its version still matches, so this refresh needs no more than
    // the timestamp.
    ASSERT_TRUE(c.Refresh());
    EXPECT_FALSE(c.Stale());
    EXPECT_EQ(c.State().Timestamp, f.read("timestamp.json"));
}

TEST(Client, StaleWithoutATimestampOrOnceItExpires) {
    Fixture f;
    Client c = f.fresh();
    EXPECT_TRUE(c.Stale());
    ASSERT_TRUE(c.Refresh());
    struct Case {
        platform::Time now;
        bool Stale;
    };
    // The fixture's timestamp is good for seven days from the repository's clock, which stands at
    // `start`.
    const platform::Time expires = start + 7 * day;
    // Tries both sides of the edge: at the moment of expiry the view is still fresh, and one
    // nanosecond later it is stale.
    for (const auto& [now, stale] : {Case{start + hours(1), false}, Case{expires, false},
                                     Case{expires + std::chrono::nanoseconds(1), true}, Case{expires + 30 * day, true}}) {
        SCOPED_TRACE(platform::FormatRFC3339(now));
        // Only the clock moves between the cases. There is no refresh, so a change in the answer
        // comes from time alone.
        f.ClientNow = now;
        EXPECT_EQ(c.Stale(), stale);
    }
}

TEST(Client, DownloadChecksLengthAndDigest) {
    Fixture f;
    Client c = f.Seen();
    ASSERT_NE(c.Apps(), nullptr);
    // Path, length and digest come from the verified apps list, so the download is checked against
    // signed values.
    const Target package = c.Apps()->Apps.at("notes").LatestOn("release")->Package;
    auto got = c.Download(package.Path, package.Length, package.SHA256);
    ASSERT_TRUE(got) << got.error().Message();
    auto app = Unpackage(*got);
    ASSERT_TRUE(app);
    EXPECT_EQ(text(app->Executable), "notes, the executable");
    // The listed length is also what the fetch function was given as its limit.
    EXPECT_EQ(f.Server.Limits[package.Path], package.Length);

    struct Case {
        std::string Name;
        std::string Path;
        int64_t Length;
        std::string Sha256;
        const platform::Error* Want;
        std::string WantText;
    };
    // One byte too few as the limit makes the server refuse the file, so the path stands in front
    // of the message. One byte too many lets the whole file through, and the client's own check
    // finds it short and puts the path behind. The wrong digest goes with the right length, so
    // that the check gets as far as the hash.
    const std::vector<Case> cases = {
        {"longer than listed", package.Path, package.Length - 1, package.SHA256, &ErrLength,
         fmt::format("{}: update: a file is longer than the metadata says", package.Path)},
        {"shorter than listed", package.Path, package.Length + 1, package.SHA256, &ErrLength,
         fmt::format("update: a file is longer than the metadata says: {}", package.Path)},
        {"another digest", package.Path, package.Length, Hash(platform::Bytes("x")), &ErrHash,
         fmt::format("update: a file's hash doesn't match the metadata: {}", package.Path)},
        {"not there", "apps/notes-9.tar", 1, package.SHA256, &ErrNotFound,
         "apps/notes-9.tar: update: not in the repository"},
    };
    // The cases share one client, which works because Download changes none of its members.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        auto r = c.Download(k.Path, k.Length, k.Sha256);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), k.WantText);
        EXPECT_TRUE(r.error().Is(*k.Want));
    }
}

}  // namespace
}  // namespace update
