// A repository server that lies, for the update tests: it serves a
// repository's public tree over HTTPS on 127.0.0.1 with the repository's own
// certificate (DIR/tls, as `zem repo serve` makes it), and the test switches
// what it answers for one path, or for every path, while it runs: an older
// copy of a file, another file's bytes, bytes of the test's own, an error
// status, a body that never ends, a byte at a time, or no answer at all.
// Each change is in force when the call returns. The server ends with this
// object, and by itself if the test process dies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tests/interop/piped_process.h"

namespace apps::testing {

// What the server answers for a path.
struct Misbehaviour {
    enum class Act {
        Pass,     // the tree's file
        Replay,   // the file as it was in `snapshot`
        Swap,     // the bytes of the file `from` (in `snapshot` when given)
        Bytes,    // `bytes`
        Status,   // `code`, no body
        Endless,  // 200 and zeros for ever; Content-Length `declare` when above 0
        Drip,     // the file, one byte every `interval` seconds
        Stall,    // takes the request and never answers (until Release)
    };
    Act Kind = Act::Pass;
    std::string Snapshot;
    std::string From;
    std::vector<uint8_t> Bytes;
    int Code = 0;
    int64_t Declare = 0;
    double Interval = 1.0;
};

class HostileRepo {
public:
    // Serves `repository`/public (a repository of the repository tools; its
    // tls folder is made when missing); snapshots are kept under `scratch`.
    static platform::Result<std::unique_ptr<HostileRepo>> Start(const std::filesystem::path& repository,
                                                                 const std::filesystem::path& scratch);

    uint16_t Port() const { return port_; }
    // The base address from this machine, and from a system on the user-mode
    // network (which reaches this machine's loopback at 10.0.2.2).
    std::string URL() const;
    std::string GuestURL() const;

    // Copies the public tree as it is now, to be replayed later.
    platform::Status Snapshot(std::string_view name);
    // From now on `path` ("*": every path without a rule of its own) is
    // answered so.
    platform::Status Serve(std::string_view path, const Misbehaviour& m);
    // Every path served as the tree has it again.
    platform::Status Clear();
    // Ends every stalled or dripping answer now.
    platform::Status Release();
    // The paths asked for since the last call, in order.
    platform::Result<std::vector<std::string>> Requests();
    // Returns once a request for `path` has arrived (since the last
    // Requests), or fails after `seconds`.
    platform::Status WaitForRequest(std::string_view path, double seconds = 60);

private:
    HostileRepo() = default;
    // Sends one command and gives the text after "ok" in its answer.
    platform::Result<std::string> command(std::string json);

    std::unique_ptr<interop::PipedProcess> process_;
    uint16_t port_ = 0;
    int seq_ = 0;
};

}  // namespace apps::testing
