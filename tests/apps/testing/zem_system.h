// A Zem system as a person runs it for the repository tests: `zem up`
// following a repository (its first root and its authority trusted, served
// at an address the system reaches on the user-mode network), and `zem
// apps` commands against it through its attach socket. The state it keeps
// (the root folder) outlives a boot, so a test can stop the system, look at
// what the application service left on disk, and boot it again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "sdk/apps/apps.h"
#include "tests/interop/piped_process.h"

namespace apps::testing {

// One `zem apps` command: its exit status and output; with --json, the
// reply it printed.
struct AppsCommand {
    int Status = -1;
    std::string Out, Err;
    std::optional<apps::Reply> Reply;
};

class ZemSystem {
public:
    struct Options {
        std::filesystem::path Scratch;     // root folder and attach socket live here
        std::filesystem::path Repository;  // made with zem repo
        std::string RepositoryURL;         // as the system sees it (https://10.0.2.2:PORT)
    };
    static platform::Result<std::unique_ptr<ZemSystem>> Boot(Options options);
    ~ZemSystem();  // stops the system if it still runs

    // Stops it as Ctrl-C does; its exit status.
    platform::Result<int> Stop();
    // Boots it again on the same root folder.
    platform::Status Reboot();

    // `zem apps ARGS...` against the running system.
    AppsCommand Apps(std::vector<std::string> args) const;
    // The same with --json, the reply decoded.
    AppsCommand Request(std::vector<std::string> args) const;
    // `zem apps launch NAME`; an app it started is ended again at once (a
    // windowless app would run until the system stops, which then waits
    // seconds for it).
    AppsCommand LaunchAndEnd(const std::string& name) const;
    // `zem apps ARGS...` started, for a test that does something while it runs.
    platform::Result<std::unique_ptr<interop::PipedProcess>> StartApps(std::vector<std::string> args) const;

    // The application service's "/data" on this machine.
    std::filesystem::path Data() const;
    // The system partition the file service keeps.
    std::filesystem::path SystemPartition() const;
    // The running application service's process (found among this machine's
    // processes by its program and its repository address), or -1.
    pid_t AppsPid() const;
    // What zem up wrote so far.
    const std::string& Out() const { return up_->Out(); }
    const std::string& Err() const { return up_->Err(); }
    interop::PipedProcess& Up() { return *up_; }

private:
    explicit ZemSystem(Options o) : options_(std::move(o)) {}
    platform::Status boot();
    std::string attach() const;

    Options options_;
    std::unique_ptr<interop::PipedProcess> up_;
};

}  // namespace apps::testing
