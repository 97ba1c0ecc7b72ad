// The DHCP client: acquiring a lease (discover, offer, request,
// acknowledgement), renewing it with the server that granted it, and the
// endless loop that keeps the interface configured. The client is a user of
// its stack's UDP endpoints and sets the interface's configuration; the
// stack's DHCP and RunDHCP hand over to it.
//
// There is no rebinding: a renewal goes to the granting server only, and a
// lease that runs out or is refused is dropped and acquisition starts over.
// An offer or a lease that cannot work is refused as if the server had
// (a lease acknowledged is declined). The client never releases a lease and
// logs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "inet/dhcp_message.h"
#include "inet/interface.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace inet {

// The first wait for an answer, doubled after each unanswered send up to the
// longest, so a message goes out at 0, 1, 3, 7, 15, 23, 31... seconds.
inline constexpr platform::Duration dhcpFirstWait = std::chrono::seconds(1);
inline constexpr platform::Duration dhcpLongestWait = std::chrono::seconds(8);
// How long one acquisition may take, and the pause after one that failed.
inline constexpr platform::Duration dhcpAcquireLimit = std::chrono::seconds(30);
inline constexpr platform::Duration dhcpPause = std::chrono::seconds(10);
// The longest renewal exchange, and the longest wait before retrying one.
inline constexpr platform::Duration dhcpRenewLimit = std::chrono::seconds(30);
inline constexpr platform::Duration dhcpRetryLimit = std::chrono::seconds(60);
// The shortest lease and renewal time taken: a server that gives less (0 s)
// would have the client ask again and again.
inline constexpr platform::Duration dhcpShortestLease = std::chrono::seconds(60);
inline constexpr platform::Duration dhcpShortestRenewal = std::chrono::seconds(30);
// Name servers kept of those a server lists, in its order: each silent one
// costs a look-up its whole wait.
inline constexpr size_t dhcpNameServers = 3;
// What an acknowledgement without the options means.
inline constexpr int dhcpDefaultPrefix = 24;
inline constexpr platform::Duration dhcpDefaultLease = std::chrono::seconds(3600);

// A lease: the configuration it gives and its times on the client's clock.
// The empty lease (nothing set) reports a lease lost.
struct Lease {
    inet::Config Config;
    std::optional<IPAddr> Server;  // the granting server's identifier
    platform::Time Renew{};        // when to ask for more time
    platform::Time Expires{};      // when the lease ends

    bool operator==(const Lease&) const = default;
};

// The lease an acknowledgement gives, received at `now`.
Lease leaseFrom(const DHCPMessage& ack, platform::Time now);

// ErrBadLease, saying why, when the lease's configuration cannot work: an
// address no host can have, or the subnet's own or broadcast address; a
// mask shorter than /8; a gateway outside the subnet, or our own address.
platform::Status CheckLease(const Lease& l);

// The client's time: the wall clock its lease times are on, and its waits.
// The system clock serves the service; tests put in a clock they move
// themselves, or one that runs faster than the wall.
class DHCPClock {
public:
    virtual ~DHCPClock() = default;
    virtual platform::Time Now() = 0;
    // Waits until one of `events` is ready (its index) or the time `until`
    // has come (platform::WaitTimedOut).
    virtual int WaitUntil(std::span<const platform::Source> events, platform::Time until) = 0;
};

// The system clock; waits are on the monotonic clock, so a step of the wall
// clock during a wait neither shortens nor lengthens it.
std::shared_ptr<DHCPClock> SystemDHCPClock();

// Called by RunDHCP with each new or renewed lease, and with the empty lease
// when a lease is lost.
using LeaseFunc = std::function<void(const Lease&)>;

class UDP;
class UDPConn;

// The DHCP client of one stack. It keeps no state between its operations
// beyond its clock; a fired `stop` ends an exchange early.
class DHCPClient {
public:
    DHCPClient(Interface& iface, UDP& udp) : iface_(iface), udp_(udp) {}

    // Acquires a lease within `limit` and applies its configuration.
    platform::Result<Lease> Acquire(platform::Duration limit, const platform::Signal* stop);
    // Renews the lease with the server that granted it.
    platform::Result<Lease> Renew(const Lease& l, platform::Duration limit, const platform::Signal* stop);
    // Keeps the interface configured until `stop` fires (see Stack::RunDHCP).
    void Run(const platform::Signal& stop, const LeaseFunc& onLease);

    // Replaces the system clock (tests); before the client is used.
    void SetClock(std::shared_ptr<DHCPClock> c) { clock_ = std::move(c); }

private:
    platform::Result<DHCPMessage> exchange(UDPConn& c, std::span<const uint8_t> msg, uint32_t xid, IPAddr dst,
                                       IPAddr src, platform::Duration limit, std::span<const uint8_t> accept,
                                       const platform::Signal* stop);
    std::vector<uint8_t> packet(uint8_t type, uint32_t xid, std::optional<IPAddr> client,
                                std::span<const DHCPOption> extra) const;
    DHCPClock& time();

    Interface& iface_;  // configured with each lease
    UDP& udp_;
    std::shared_ptr<DHCPClock> clock_;  // none: the system clock
};

}  // namespace inet
