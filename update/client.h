// The repository client: a device's trusted view of a signed repository.
//
// Refresh follows the root chain from the trusted root, then fetches the
// timestamp, the snapshot it names and the two target lists, each checked
// against the file before it (signatures, versions that never go back,
// lengths and digests, expiry), so a server or anyone on the way cannot feed
// the device forged, stale, rolled-back or mixed-up metadata. A refresh
// either replaces the whole view or leaves it exactly as it was. The client
// does no networking: it is given a fetch function. Its State is saved and
// restored as one JSON record, rollback protection included.
//
// A Client is not safe for concurrent use; its owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"
#include "update/metadata.h"

namespace update {

// The most root versions followed in one refresh; the next refresh goes on.
inline constexpr int maxRoots = 64;
// The most bytes accepted for one root file and for the timestamp file.
inline constexpr int64_t maxRoot = 1048576;
inline constexpr int64_t maxTimestamp = 16384;

// Gives the repository file `name`, at most `max` bytes: a longer file fails
// with ErrLength, a missing one with ErrNotFound (or an error wrapping it),
// which is how the root chain learns where it ends.
using Fetch = std::function<platform::Result<std::vector<uint8_t>>(std::string_view name, int64_t max)>;

// What a client keeps between runs: the raw files (envelope and signatures)
// of the newest trusted root and of the last accepted timestamp, snapshot and
// target lists.
struct State {
    platform::Time Checked{};  // when the last successful refresh ended
    std::vector<uint8_t> Root, Timestamp, Snapshot, System, Apps;
    bool operator==(const State&) const = default;
};

class Client {
public:
    // A client from a saved state. `state.Root` must hold a root file (the
    // built-in initial root, or one an earlier refresh accepted); it is
    // trusted as it is. Saved files that no longer decode are not restored,
    // and the next refresh fetches what it needs.
    static platform::Result<Client> NewClient(update::State state, Fetch fetch,
                                              platform::NowFunc now = platform::Now);

    // Brings the view up to date. On failure the client is exactly as before.
    platform::Status Refresh();

    // True when there is no timestamp, or the held one has expired.
    bool Stale() const;
    // When the last successful refresh ended (zero before the first).
    platform::Time Checked() const { return state_.Checked; }
    // The record to save after a refresh.
    const update::State& State() const { return state_; }
    // The verified target lists, or nullptr before they were fetched.
    const AppsRecord* Apps() const { return apps_ ? &*apps_ : nullptr; }
    const update::System* System() const { return system_ ? &*system_ : nullptr; }

    // The target file at `path`, fetched with `length` as its limit and
    // checked against `length` and `Sha256`. A fetch error is returned as it
    // is; a failed check as "<check's error>: <path>".
    platform::Result<std::vector<uint8_t>> Download(std::string_view path, int64_t length, std::string_view sha256);

private:
    Client(update::State state, Fetch fetch, platform::NowFunc now, update::Root root)
        : fetch_(std::move(fetch)), now_(std::move(now)), state_(std::move(state)), root_(std::move(root)) {}

    platform::Status refresh();
    platform::Status followRoots();
    // Fetches, checks and verifies the target list `name` of `snapshot`.
    template <class Record>
    platform::Status fetchTarget(const update::Snapshot& snapshot, std::string_view name, platform::Time now,
                                 Record& out, std::vector<uint8_t>& raw);

    Fetch fetch_;
    platform::NowFunc now_;
    update::State state_;
    update::Root root_;
    std::optional<update::Timestamp> timestamp_;
    std::optional<update::Snapshot> snapshot_;
    std::optional<update::System> system_;
    std::optional<AppsRecord> apps_;
};

}  // namespace update

template <>
struct platform::json::Fields<update::State> {
    static constexpr auto list = std::make_tuple(
        Field("checked", &update::State::Checked, omitEmpty), Field("root", &update::State::Root),
        Field("timestamp", &update::State::Timestamp, omitEmpty),
        Field("snapshot", &update::State::Snapshot, omitEmpty), Field("system", &update::State::System, omitEmpty),
        Field("apps", &update::State::Apps, omitEmpty));
};
