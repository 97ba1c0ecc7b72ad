// The network service's central records: its interfaces, one per network
// device, each with its own IPv4 stack.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/network/allowance.h"
#include "cmd/network/in_flight.h"
#include "inet/inet.h"
#include "platform/queue.h"
#include "platform/signal.h"
#include "platform/task.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/handle.h"

namespace network::service {

// A device kind's name and the prefix of its interface names.
struct DeviceKind {
    const char* Name;
    const char* Prefix;
};
// The row for a kind number; numbers outside the table take the wired row.
const DeviceKind& KindOf(uint8_t number);

struct NetworkInterface {
    std::shared_ptr<inet::Stack> Stack;
    std::mutex Mu;  // guards st, from and stop
    Interface St;
    std::string From;  // where the current address came from: "" or "dhcp"
    // Fired to end the current DHCP client; each (re)start makes a new one.
    std::shared_ptr<platform::Signal> Stop;
    // The task of the current DHCP client (configure.cpp).
    platform::Task DHCP;
    // Passes resolving the blocked sites' addresses, asked for through
    // LearnAsked and run one at a time by the learner task, which the first
    // ask starts (settings.cpp). Owned here so that no pass outlives the
    // interface.
    platform::Queue<bool> LearnAsked{1};
    platform::Task Learner;

    NetworkInterface() = default;
    NetworkInterface(const NetworkInterface&) = delete;
    NetworkInterface& operator=(const NetworkInterface&) = delete;
    // Stops the DHCP client and the learner and waits for their tasks.
    ~NetworkInterface();
};

// Requests in flight, each on a task of its own: of one client (past it the
// client's channel is not read until one ends), and of the whole service
// (past it a request is refused with an error at once).
inline constexpr size_t clientRequests = 64;
inline constexpr size_t serviceRequests = 1024;

struct Service {
    zem::Channel Status = zem::noHandle;
    // Built during start-up and never changed afterwards.
    std::vector<std::unique_ptr<NetworkInterface>> Ifs;
    std::atomic<uint32_t> Pings{0};
    // Requests of every client being worked on (requests.cpp).
    InFlight Requests{serviceRequests};

    // The service lock: guards everything below. Taken for short moments
    // only, never while waiting or writing to a channel; inside an app's
    // gate lock when both are held.
    std::mutex Mu;
    network::Settings Settings;
    // Questions waiting for the user: question identifier to the one-slot
    // queue the answer is delivered on.
    std::unordered_map<uint32_t, std::shared_ptr<platform::Queue<bool>>> Asking;
    uint32_t NextAsk = 0;
    // Set once the answers task has ended: nobody can answer any more.
    bool AnswersGone = false;
    // Per-app locks, so that concurrent requests of one app ask at most once.
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> Gates;
    // Per-app bounds on sockets and their buffers, created on first use,
    // each drawing on the whole service's.
    std::unordered_map<std::string, std::shared_ptr<Allowance>> Allowances;
    const std::shared_ptr<Allowance> AllSockets = Allowance::NewWhole();

    // One writer of the settings file at a time (settings.cpp); taken
    // before the service lock, never inside it.
    std::mutex Saving;

    // The first interface with an address, else the first one, else none.
    NetworkInterface* primary() const;
};

// Gives every device handle an interface with its own stack, logs it and
// starts its receive task, then starts every interface's configuration by
// DHCP. A device whose information cannot be read is skipped and takes no
// name.
void AddInterfaces(Service& s, std::span<const zem::Handle> devices);

// Receives frames of one device for its stack until receiving fails.
void receive(NetworkInterface& i, zem::Network dev);

// Sends the compositor a status report of every interface (nothing when
// there is no status channel). A report that cannot be written is dropped:
// the next one replaces it.
void tell(Service& s);

}  // namespace network::service
