/*
 * Brings a held view of a signed repository up to date by working on a copy of the client and
 * moving it back only when the whole chain has passed. The order of steps carries the checks: the
 * root gives the keys for what follows, the timestamp gives the snapshot's version, length and
 * digest, and the snapshot gives the same for the two target lists. Raw bytes in state_ are kept
 * beside the decoded records, so that a saved state can be decoded again at the next start.
 * Signatures are checked when metadata is fetched, not when a saved state is restored.
 */
#include "update/client.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "update/errors.h"
#include "update/verify.h"

namespace update {

namespace {

// "<err>: <what>", still recognised as `err` and whatever it wraps.
platform::Error wrapped(const platform::Error& err, std::string_view what) {
    // The context goes behind the message: ErrExpired with "root" reads "update: metadata has
    // expired: root".
    return err.WrapAs(fmt::format("{}: {}", err.Message(), what));
}

// The view points into `data` and copies nothing, so it must not outlive the vector.
std::string_view textOf(const std::vector<uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

platform::Result<Metadata> envelopeOf(const std::vector<uint8_t>& data) {
    return platform::json::Unmarshal<Metadata>(textOf(data));
}

// The record a saved file holds, when its envelope and content decode.
template <class Record>
std::optional<Record> restored(const std::vector<uint8_t>& data) {
    if (data.empty()) return std::nullopt;
    auto m = envelopeOf(data);
    if (!m) return std::nullopt;
    auto r = platform::json::Unmarshal<Record>(m->Signed.Text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

platform::Result<Client> Client::NewClient(update::State state, Fetch fetch, platform::NowFunc now) {
    if (!fetch || !now) return platform::Fail(platform::Error::New("update: a client needs a fetch function and a clock"));
    auto m = envelopeOf(state.Root);
    if (!m) return platform::Fail(m.error().Wrap("update: the trusted root"));
    auto root = platform::json::Unmarshal<update::Root>(m->Signed.Text);
    if (!root) return platform::Fail(root.error().Wrap("update: the trusted root"));

    Client c(std::move(state), std::move(fetch), std::move(now), std::move(*root));
    // Read from c.state_, as `state` has been moved from by now. Each file is restored on its own,
    // so a damaged timestamp still leaves the target lists in use.
    c.timestamp_ = restored<update::Timestamp>(c.state_.Timestamp);
    c.snapshot_ = restored<update::Snapshot>(c.state_.Snapshot);
    c.system_ = restored<update::System>(c.state_.System);
    c.apps_ = restored<AppsRecord>(c.state_.Apps);
    return c;
}

platform::Status Client::Refresh() {
    // Changes land on the copy, so an early return through TRY drops them and leaves *this
    // untouched.
    Client next = *this;
    TRY(next.refresh());
    next.state_.Checked = next.now_();
    *this = std::move(next);
    return platform::Ok();
}

// The moment of expiry itself still counts as fresh; staleness begins just after it.
bool Client::Stale() const { return !timestamp_ || now_() > timestamp_->Header.Expires; }

platform::Result<std::vector<uint8_t>> Client::Download(std::string_view path, int64_t length,
                                                        std::string_view sha256) {
    auto data = TRY(fetch_(path, length));
    if (auto st = check(data, length, sha256); !st) return platform::Fail(wrapped(st.error(), path));
    return data;
}

// Walks one version at a time: from root 1 it asks for 2.root.json, then 3.root.json, and so on.
platform::Status Client::followRoots() {
    for (int round = 0; round < maxRoots; ++round) {
        const int64_t version = root_.Header.Version;
        if (version == std::numeric_limits<int64_t>::max()) break;  // no name for a next one
        auto data = fetch_(Versioned(version + 1, "root.json"), maxRoot);
        if (!data) {
            // Only an absent file ends the walk in success. Other failures end the refresh, so a
            // dropped connection can't pass for being up to date.
            if (data.error().Is(ErrNotFound)) break;  // the chain's normal end
            return platform::Fail(data.error());
        }
        Metadata m = TRY(envelopeOf(*data));
        // A new root must be signed by a threshold of the old root's root keys
        // and by a threshold of its own.
        update::Root next;
        // The order matters: this call checks under the held root and fills `next`, whose own keys
        // the second call then uses.
        TRY(verify(root_, "root", m, next));
        TRY(verify(next, "root", m, next));
        // A properly signed root served under another number stops here: version 5 in 2.root.json
        // fails.
        if (next.Header.Version != version + 1) return platform::Fail(ErrMismatch);

        root_ = std::move(next);
        state_.Root = std::move(*data);
        // The new root may have new timestamp and snapshot keys: what the old
        // ones signed is no measure for rollbacks any more.
        timestamp_.reset();
        snapshot_.reset();
    }
    return platform::Ok();
}

// `raw` is written only once all checks have passed, but `out` is filled by verify, before the
// version and expiry checks, so a caller must not use `out` after a failure.
template <class Record>
platform::Status Client::fetchTarget(const update::Snapshot& snapshot, std::string_view name, platform::Time now,
                                     Record& out, std::vector<uint8_t>& raw) {
    auto meta = snapshot.Meta.find(std::string(name));
    if (meta == snapshot.Meta.end())
        return platform::Fail(wrapped(ErrMismatch, fmt::format("the snapshot has no {}", name)));
    const FileMeta& want = meta->second;
    auto data = TRY(fetch_(Versioned(want.Version, name), want.Length));
    if (auto st = check(data, want.Length, want.SHA256); !st) return platform::Fail(wrapped(st.error(), name));
    Metadata m = TRY(envelopeOf(data));
    TRY(verify(root_, "targets", m, out));
    // The digest pins the bytes, not the version inside them: a list of version 1 that the
    // snapshot lists as 3 gets this far and fails here.
    if (out.Header.Version != want.Version)
        return platform::Fail(wrapped(ErrMismatch, fmt::format("{} version", name)));
    if (now > out.Header.Expires) return platform::Fail(wrapped(ErrExpired, name));
    raw = std::move(data);
    return platform::Ok();
}

// Runs on a copy of the client (Refresh), so it may change members as it goes.
platform::Status Client::refresh() {
    // One reading serves all the expiry checks, so the files are judged at the same moment.
    const platform::Time now = now_();
    TRY(followRoots());
    // Judged only after the walk, so that an expired root can still be replaced by its successor.
    if (now > root_.Header.Expires) return platform::Fail(wrapped(ErrExpired, "root"));

    auto timestampData = TRY(fetch_("timestamp.json", maxTimestamp));
    Metadata timestampMeta = TRY(envelopeOf(timestampData));
    update::Timestamp timestamp;
    TRY(verify(root_, "timestamp", timestampMeta, timestamp));
    // Equal versions are fine: the repository has published nothing new.
    if (timestamp_ && (timestamp.Header.Version < timestamp_->Header.Version ||
                       timestamp.Snapshot.Version < timestamp_->Snapshot.Version))
        return platform::Fail(wrapped(ErrRollback, "timestamp"));
    if (now > timestamp.Header.Expires) return platform::Fail(wrapped(ErrExpired, "timestamp"));
    // Copied before `timestamp` is moved from, as the snapshot is fetched by these values below.
    const FileMeta named = timestamp.Snapshot;
    timestamp_ = std::move(timestamp);
    state_.Timestamp = std::move(timestampData);
    // An unchanged snapshot version ends the refresh here. After a root change snapshot_ is empty,
    // which forces a full fetch even at the same version.
    if (snapshot_ && snapshot_->Header.Version == named.Version && !state_.Snapshot.empty()) return platform::Ok();

    auto snapshotData = TRY(fetch_(Versioned(named.Version, "snapshot.json"), named.Length));
    if (auto st = check(snapshotData, named.Length, named.SHA256); !st)
        return platform::Fail(wrapped(st.error(), "snapshot"));
    Metadata snapshotMeta = TRY(envelopeOf(snapshotData));
    update::Snapshot snapshot;
    TRY(verify(root_, "snapshot", snapshotMeta, snapshot));
    if (snapshot.Header.Version != named.Version) return platform::Fail(wrapped(ErrMismatch, "snapshot version"));
    if (snapshot_) {
        // A file held at version 2 may be listed at 2 or more, but not at 1 or not at all. Names
        // new to the snapshot pass.
        for (const auto& [name, held] : snapshot_->Meta) {
            auto listed = snapshot.Meta.find(name);
            if (listed == snapshot.Meta.end() || listed->second.Version < held.Version)
                return platform::Fail(wrapped(ErrRollback, name));
        }
    }
    if (now > snapshot.Header.Expires) return platform::Fail(wrapped(ErrExpired, "snapshot"));

    update::System system;
    AppsRecord apps;
    // These write raw bytes straight into state_. If the second list fails, the first is already
    // replaced, which is harmless only because Refresh then drops the copy.
    TRY(fetchTarget(snapshot, "system.json", now, system, state_.System));
    TRY(fetchTarget(snapshot, "apps.json", now, apps, state_.Apps));

    snapshot_ = std::move(snapshot);
    state_.Snapshot = std::move(snapshotData);
    system_ = std::move(system);
    apps_ = std::move(apps);
    return platform::Ok();
}

}  // namespace update
