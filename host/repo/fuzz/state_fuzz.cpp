// Fuzz target: arbitrary bytes as a saved client state, restored with
// NewClient and refreshed (twice) against a small repository held in memory:
// root 1, root 2 signed by the old and the new root key, a timestamp, a
// snapshot and the two target lists, all valid until 2100. Nothing may
// crash, and a refresh that fails must leave the state exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/repo/signer.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "update/client.h"
#include "update/errors.h"
#include "update/package.h"

namespace {

using Files = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// The client's clock stands still in 2030, before the expiry in farAway, so the result for an
// input doesn't depend on the day it is run.
const platform::Time fuzzNow = *platform::ParseRFC3339("2030-01-01T00:00:00Z");
const platform::Time farAway = *platform::ParseRFC3339("2100-01-01T00:00:00Z");

// The seed is n repeated 32 times, so a key and its ID are the same in every run and a saved input
// that names them keeps its meaning.
repo::Signer keyOf(uint8_t n) {
    std::vector<uint8_t> seed(32, n);
    return *repo::Signer::FromSeed(seed);
}

// The record is marshalled once and the signatures cover exactly that text. The role picks the
// purpose, which is why both target lists are signed as "targets".
template <class Record>
std::vector<uint8_t> signedFile(const Record& r, std::string_view role, std::vector<const repo::Signer*> signers) {
    update::Metadata m;
    m.Signed.Text = platform::json::Marshal(r);
    for (const auto* s : signers)
        m.Signatures.push_back(
            {s->ID().String(), platform::HexEncode(s->Sign(update::purpose(role), platform::Bytes(m.Signed.Text)))});
    std::string text = platform::json::Marshal(m);
    return {text.begin(), text.end()};
}

// Length and hash cover the whole file as it is fetched, signatures included, not just the signed
// part.
update::FileMeta metaOf(int64_t version, const std::vector<uint8_t>& file) {
    return {version, int64_t(file.size()), update::Hash(file)};
}

// Built on the first call and shared by later inputs, which only read it. The files are made from
// the bottom up, since the snapshot holds the hashes of the target lists and the timestamp holds
// the hash of the snapshot.
const Files& repository() {
    static const Files files = [] {
        repo::Signer root1 = keyOf(1), root2 = keyOf(2), timestamp = keyOf(3), snapshot = keyOf(4),
                     targets = keyOf(5);
        // Only the root key differs between the two versions; each role has one key and a
        // threshold of 1.
        auto rootWith = [&](int64_t version, const repo::Signer& rootKey) {
            update::Root r;
            r.Header = {"root", version, farAway};
            const std::pair<const char*, const repo::Signer*> roles[] = {
                {"root", &rootKey}, {"timestamp", &timestamp}, {"snapshot", &snapshot}, {"targets", &targets}};
            for (const auto& [role, key] : roles) {
                r.Keys[key->ID().String()] = platform::HexEncode(key->Public());
                r.Roles[role] = {{key->ID().String()}, 1};
            }
            return r;
        };
        Files f;
        f["1.root.json"] = signedFile(rootWith(1, root1), "root", {&root1});
        f["2.root.json"] = signedFile(rootWith(2, root2), "root", {&root1, &root2});

        const std::string package = "a package";
        f["apps/notes-1.tar"] = {package.begin(), package.end()};
        update::AppsRecord apps;
        apps.Header = {"apps", 1, farAway};
        // The package is nine bytes of text and no archive, which is enough because packages are
        // downloaded here but not unpacked.
        apps.Apps["notes"] = {"Notes", "", {{1, "1", "", {"apps/notes-1.tar", int64_t(package.size()), update::Hash(platform::Bytes(package))}, {}, 0}}};
        update::System system;
        system.Header = {"system", 1, farAway};
        f["1.apps.json"] = signedFile(apps, "targets", {&targets});
        f["1.system.json"] = signedFile(system, "targets", {&targets});

        update::Snapshot snap;
        snap.Header = {"snapshot", 1, farAway};
        snap.Meta["apps.json"] = metaOf(1, f["1.apps.json"]);
        snap.Meta["system.json"] = metaOf(1, f["1.system.json"]);
        f["1.snapshot.json"] = signedFile(snap, "snapshot", {&snapshot});
        update::Timestamp ts;
        ts.Header = {"timestamp", 1, farAway};
        ts.Snapshot = metaOf(1, f["1.snapshot.json"]);
        f["timestamp.json"] = signedFile(ts, "timestamp", {&timestamp});
        return f;
    }();
    return files;
}

platform::Result<std::vector<uint8_t>> fetch(std::string_view name, int64_t max) {
    auto file = repository().find(name);
    if (file == repository().end()) return platform::Fail(update::ErrNotFound);
    // A file of exactly max bytes is still given; one byte more is refused.
    if (int64_t(file->second.size()) > max) return platform::Fail(update::ErrLength);
    return file->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto state = platform::json::Unmarshal<update::State>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!state) return 0;
    auto client = update::Client::NewClient(std::move(*state), fetch, [] { return fuzzNow; });
    if (!client) return 0;
    // The second round starts from what the first left: the refreshed state after a success, the
    // same state after a failure.
    for (int round = 0; round < 2; ++round) {
        const std::string before = platform::json::Marshal(client->State());
        // A successful refresh may change the state, so only a failed one is compared.
        if (!client->Refresh() && platform::json::Marshal(client->State()) != before) abort();
    }
    (void)client->Stale();
    // Apps() can be null. Download results are dropped, because a refused download is a fine
    // outcome here and a crash is not.
    if (const update::AppsRecord* apps = client->Apps()) {
        for (const auto& [name, app] : apps->Apps)
            for (const auto& v : app.Versions) (void)client->Download(v.Package.Path, v.Package.Length, v.Package.SHA256);
    }
    return 0;
}
