// The IPv4 stack of one network device, the one face the service sees. It
// is made of parts, each with its own state and lock: the interface
// (interface.h: Ethernet, address resolution, IPv4) with the packet filter
// (filter.h) that every frame and packet passes, ICMP (icmp.h), UDP (udp.h)
// and TCP (tcp.h) above it, and the name resolver (dns.h) and the
// DHCP client (dhcp.h) as users of UDP endpoints. The stack wires them
// together and hands each call to the part it concerns.
//
// The stack runs no task of its own. The owner hands every received frame to
// Input from one receive task; every other operation may be called from any
// task at any time. The stack sends frames itself, from whichever task causes
// the send, through its Device.
//
// The stack's locks, in the order they may be taken (each only after the
// ones before it, or alone):
//   a TCP connection's `mu_` (tcp_conn.h);
//   the interface's `mu_` (interface.h), the filter's (filter.h), the UDP
//   endpoints' (udp_endpoints.h), ICMP's waiting pings or its error rate (icmp.h) or the
//   resolver's cache (dns.h);
//   TCP's table (tcp_table.h), after the filter's when the filter asks
//   whether a connection exists.
// A frame is sent, and a task waits, with none of them held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "inet/dns.h"
#include "inet/errors.h"
#include "inet/filter.h"
#include "inet/icmp.h"
#include "inet/interface.h"
#include "inet/ip4_header.h"
#include "inet/records/addr.h"
#include "inet/records/dns_errors.h"
#include "inet/records/hardware_addr.h"
#include "inet/runtime.h"
#include "inet/shared_bytes.h"
#include "inet/tcp.h"
#include "inet/udp.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/signal.h"

namespace inet {

struct Lease;
class DHCPClock;
class DHCPClient;
class Resolver;

class Stack {
public:
    // A stack on the device: no address, the zero policy, the system clock.
    // Starts no task and sends nothing.
    static std::shared_ptr<Stack> New(std::shared_ptr<Device> dev);
    ~Stack();

    HardwareAddr MAC() const { return iface_.MAC(); }
    inet::Config Config() const;
    // Replaces the configuration; connections, endpoints and the address
    // resolution table stay as they are.
    void SetConfig(inet::Config c);

    // Processes one received Ethernet frame; bad frames are dropped
    // silently. The stack may keep parts of the frame after it returns.
    void Input(SharedBytes frame) { iface_.Input(frame); }
    // Packets sent from Input (answers) that were dropped because too many
    // of their next hops were being resolved at once.
    uint64_t InputDropped() const { return iface_.InputDropped(); }

    // Sends one echo request with `size` data bytes and waits for its reply:
    // the round-trip time, ErrTimeout, or the error of sending.
    platform::Result<std::chrono::nanoseconds> Ping(IPAddr dst, uint16_t id, uint16_t seq, size_t size,
                                                    std::chrono::nanoseconds timeout);

    // Binds a UDP endpoint to `port`, or to a free ephemeral port for 0.
    platform::Result<std::shared_ptr<UDPConn>> ListenUDP(uint16_t port);

    // Listens for TCP connections on `port`, or on a free ephemeral port
    // when `port` is 0 (the listener's Port tells which).
    platform::Result<std::shared_ptr<TCPListener>> ListenTCP(uint16_t port);
    // Opens a TCP connection to dst:port from an ephemeral port, within
    // `timeout` (none when 0 or less).
    platform::Result<std::shared_ptr<TCPConn>> DialTCP(IPAddr dst, uint16_t port, platform::Duration timeout);

    // The IPv4 addresses of a host name, from the cache or the configured
    // name servers; an address in dotted form is its own answer. ErrBlocked
    // for a blocked site, ErrBadName, ErrNoDNS, ErrNotFound, ErrTimeout or
    // the last server's failure.
    platform::Result<std::vector<IPAddr>> LookupHost(std::string_view name);
    // Passes a client's DNS query to the configured name servers and returns
    // the first answer that carries its identifier, unchanged. A query for a
    // blocked site gets "no such host" at once; errMalformed when the query's
    // name cannot be read, ErrNoDNS, ErrTimeout.
    platform::Result<std::vector<uint8_t>> ForwardDNS(std::span<const uint8_t> query);

    // Installs a filter policy; turning the interface off clears its
    // configuration.
    void SetPolicy(inet::Policy p);
    inet::Policy Policy() const;
    // The filter's look at the first bytes written on a TCP connection:
    // ErrBlocked when they name a blocked site.
    platform::Status CheckFirstWords(std::span<const uint8_t> bytes);
    // Resolves every blocked site (the site check skipped) and remembers its
    // addresses: packets to them are refused until the next SetPolicy.
    // Failed look-ups are skipped.
    void LearnSites();

    // Acquires a lease by DHCP within `limit` and applies its configuration.
    platform::Result<Lease> DHCP(platform::Duration limit);
    // Keeps the interface configured by DHCP until `stop` fires: acquires a
    // lease, renews it, and starts over when it is lost. `onLease` hears of
    // every new or renewed lease, and of a lost one as the empty lease; it
    // runs on the caller's task, which this occupies until `stop` fires.
    void RunDHCP(const platform::Signal& stop, std::function<void(const Lease&)> onLease);

    // Replace the clock or the way tasks are started (tests). Call before the
    // stack is used from other tasks.
    void SetClock(platform::NowFunc c) { runtime_.now = std::move(c); }
    void SetSpawner(Spawner s) { runtime_.Spawn = std::move(s); }
    // The DHCP client's clock; the system clock unless replaced.
    void SetDHCPClock(std::shared_ptr<DHCPClock> c);
    // How long the resolver waits for one server's answer (tests shorten
    // it; dnsWait unless set).
    void SetDNSWait(platform::Duration d);

private:
    friend struct StackInspector;  // tests and the fuzz target look inside

    explicit Stack(std::shared_ptr<Device> d);

    // Every part refers to the runtime, and the parts above to those below:
    // they are made in this order and go in the reverse one. The filter is
    // the interface's.
    Runtime runtime_;
    Interface iface_;
    ICMP icmp_;
    UDP udp_;
    TCP tcp_;
    const std::unique_ptr<Resolver> resolver_;
    const std::unique_ptr<DHCPClient> dhcp_;

public:
    static constexpr uint16_t firstEphemeral = TCPTable::firstEphemeral;
    static constexpr uint16_t lastEphemeral = TCPTable::lastEphemeral;
    static_assert(firstEphemeral == UDPEndpoints::firstEphemeral && lastEphemeral == UDPEndpoints::lastEphemeral);
};

}  // namespace inet
