// The file service on this machine.
//
// It serves a folder of the host (the root) over the file service protocol,
// one reply per request, in order. The root holds:
//
//   users/USER/data/CLIENT   "data" of the client called CLIENT
//   users/USER/F             each user folder F ("documents", ...)
//   users/USER/library       "library"
//   users/USER/disks         "disks"
//   system/                  the system partition (system_partition.h)
//
// Each client's "data" is a folder of its own, so that one program cannot
// read or change another's state (an app cannot rewrite the network
// service's remembered answers). The user folders and "disks" are open to a
// client only after it asked for them (OpRequest) and was allowed, which the
// service answers by a policy. Only the application service, the client
// called "apps", may change the system partition; anyone may read its
// information. Every path is resolved inside its folder (confined_root.h).
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/files/confined_root.h"
#include "host/files/system_partition.h"
#include "platform/result.h"
#include "platform/task.h"
#include "sdk/zem/handle.h"

namespace host::files {

// How permission requests are answered until a compositor asks the user.
enum class Policy { Allow, Deny };

struct ServiceOptions {
    std::string Root;
    std::string User;  // empty: DefaultUser()
    Policy Answer = Policy::Deny;
    // How paths are resolved; by default openat2 where the kernel has it.
    std::optional<ConfinedRoot::Resolver> Resolver;
};

// The client that may change the system partition.
inline constexpr std::string_view systemClient = "apps";

class Service {
public:
    // Creates what is missing below the root (which must exist or be
    // creatable); EINVAL for a user name that ValidUsername refuses.
    static platform::Result<std::unique_ptr<Service>> Open(ServiceOptions options);
    // Waits for the clients that ServeConnections took to go away.
    ~Service();

    const std::string& User() const { return user_; }
    Policy Answer() const { return answer_; }
    SystemPartition& System() { return *system_; }

    // Serves the client called `client` on channel ch until the channel
    // closes or fails. A name that ValidUsername refuses is not served.
    void Serve(zem::Channel ch, std::string_view client);

    // Takes clients from `connections`, one per message: the message's bytes
    // are the client's name and its one handle the client's channel. Each is
    // served on a task of its own. Returns when `connections` closes.
    void ServeConnections(zem::Channel connections);

    // The folders a client's paths start with: "data" (its own), the user
    // folders, "library" and "disks".
    platform::Result<std::map<std::string, std::shared_ptr<const ConfinedRoot>, std::less<>>> FoldersOf(
        std::string_view client);

private:
    Service() = default;
    std::shared_ptr<const ConfinedRoot> confine(Fd dir) const;

    std::string user_;
    Policy answer_ = Policy::Deny;
    std::optional<ConfinedRoot::Resolver> resolver_;
    Fd root_, data_;
    std::map<std::string, std::shared_ptr<const ConfinedRoot>, std::less<>> shared_;  // all but "data"
    std::unique_ptr<SystemPartition> system_;

    struct Running {
        std::atomic<bool> Done{false};
        platform::Task Task;
    };
    std::list<Running> sessions_;  // ServeConnections's thread only
};

// The host user's login name when ValidUsername accepts it, else "user".
std::string DefaultUser();

}  // namespace host::files
