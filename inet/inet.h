// The IPv4 stack of one network device. The stack itself is the interface:
// Ethernet framing (inet.cpp), the address configuration, the neighbour
// table with the packets waiting for a resolution (arp.cpp), IPv4 routing
// and input (ip4.cpp) and the echo waits (icmp.cpp). Each protocol above it
// keeps its own state under its own lock: TCP's connections and listeners
// (tcp_table.h), UDP's endpoints (udp_endpoints.h), the packet filter
// (filter.h); the name resolver (dns.h) and the DHCP client (dhcp.h) are
// users of UDP endpoints. The stack is the one face the service sees.
//
// The stack runs no task of its own. The owner hands every received frame to
// Input from one receive task; every other operation may be called from any
// task at any time. The stack sends frames itself, from whichever task causes
// the send, through its Device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "inet/addr.h"
#include "inet/arp.h"
#include "inet/arp_table.h"
#include "inet/dns.h"
#include "inet/dns_errors.h"
#include "inet/filter.h"
#include "inet/hardware_addr.h"
#include "inet/ip4_header.h"
#include "inet/shared_bytes.h"
#include "inet/tcp_table.h"
#include "inet/syn_cookie.h"
#include "inet/udp_endpoints.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "platform/signal.h"

namespace inet {

// The network device under a stack.
class Device {
public:
    virtual ~Device() = default;
    // The device's own address; read once when the stack is made.
    virtual HardwareAddr MAC() const = 0;
    // The largest IPv4 packet the device carries, IPv4 header included and
    // Ethernet header excluded. Asked at every use, never cached.
    virtual int MTU() const = 0;
    // Transmits one complete Ethernet II frame unchanged. The buffer is the
    // device's to keep. Called from many tasks at once, never with a stack
    // lock held.
    virtual platform::Status Send(std::vector<uint8_t> frame) = 0;
};

// The interface's address configuration, a plain value.
struct Config {
    // The interface address with its prefix length, or unset.
    std::optional<Prefix> Addr;
    // The default router, or unset.
    std::optional<IPAddr> Gateway;
    // Name servers in order of preference.
    std::vector<IPAddr> DNS;

    bool operator==(const Config&) const = default;
};

// The stack's errors, compared by identity; users see their messages.
extern const platform::Error ErrNoAddress;    // "inet: no address yet"
extern const platform::Error ErrUnreachable;  // "inet: host unreachable"
extern const platform::Error ErrTimeout;      // "inet: timed out"
extern const platform::Error ErrTooBig;       // "inet: packet too big"
extern const platform::Error ErrRefused;      // "inet: connection refused"
extern const platform::Error ErrReset;        // "inet: connection reset"
extern const platform::Error ErrPortInUse;    // "inet: port in use"
extern const platform::Error ErrClosed;       // "inet: closed"
extern const platform::Error ErrDisabled;     // "inet: the interface is turned off"
extern const platform::Error ErrBlocked;      // "inet: blocked by the network's rules"
extern const platform::Error ErrNAK;          // "inet: DHCP server refused the address"
extern const platform::Error ErrNoDNS;        // "inet: no DNS server"
// The DNS messages' errors (ErrNotFound, ErrBadName, ...) are in dns_errors.h.

// Protocol names the filter's rules use: "icmp" 1, "tcp" 6, "udp" 17.
extern const std::map<std::string, uint8_t, std::less<>> protoNames;

// Starts a task that runs the function once.
using Spawner = std::function<void(std::function<void()>)>;

class UDPConn;
struct Datagram;
struct Lease;
class DHCPClock;
class DHCPClient;
class Resolver;
struct TCPConn;
struct TCPListener;
struct Segment;

// Room in front of a TCP segment built in its frame: the Ethernet and IPv4
// headers.
inline constexpr size_t tcpFrameRoom = 14 + 20;

class Stack : public std::enable_shared_from_this<Stack> {
public:
    // A stack on the device: no address, the zero policy, the system clock.
    // Starts no task and sends nothing.
    static std::shared_ptr<Stack> New(std::shared_ptr<Device> dev);
    ~Stack();

    HardwareAddr MAC() const { return mac_; }
    inet::Config Config() const;
    // Replaces the configuration; connections, endpoints and the address
    // resolution table stay as they are.
    void SetConfig(inet::Config c);

    // Processes one received Ethernet frame; bad frames are dropped
    // silently. The stack may keep parts of the frame after it returns.
    void Input(SharedBytes frame);
    // Packets sent from Input (answers) that were dropped because too many
    // of their next hops were being resolved at once.
    uint64_t InputDropped() const { return inputDropped_.load(std::memory_order_relaxed); }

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
    void SetClock(platform::NowFunc c) { now_ = std::move(c); }
    void SetSpawner(Spawner s) { spawn_ = std::move(s); }
    // The DHCP client's clock; the system clock unless replaced.
    void SetDHCPClock(std::shared_ptr<DHCPClock> c);
    // How long the resolver waits for one server's answer (tests shorten
    // it; dnsWait unless set).
    void SetDNSWait(platform::Duration d);

private:
    friend class UDPConn;
    friend class DHCPClient;
    friend struct TCPConn;
    friend struct TCPListener;
    friend struct StackInspector;  // tests and the fuzz target look inside

    explicit Stack(std::shared_ptr<Device> d);

    // Frames (inet.cpp).
    platform::Status sendFrame(const HardwareAddr& dst, uint16_t type, std::span<const uint8_t> payload);
    // Sends a frame the caller built in full with room for the Ethernet
    // header in its first 14 bytes, which this fills in.
    platform::Status transmit(const HardwareAddr& dst, uint16_t type, std::vector<uint8_t> frame);

    // Address resolution (arp.cpp).
    void arpInput(std::span<const uint8_t> packet);
    platform::Status sendARP(uint16_t op, const HardwareAddr& targetMAC, IPAddr targetIP);
    platform::Result<HardwareAddr> resolve(IPAddr a);
    // Sends an IPv4 frame to the next hop `hop` once its hardware address is
    // known. Other tasks resolve it first as `resolve` does; the receive
    // task never waits: its frame waits in the neighbour's entry while a
    // task of its own resolves the address.
    platform::Status sendResolved(IPAddr hop, std::vector<uint8_t> frame);
    // The task started by sendResolved: resolves `hop`, then sends the
    // frames still waiting for it or drops them.
    void resolveHeld(IPAddr hop);
    // How long a learned address stays valid (shortened in tests).
    platform::Duration arpLifetimeNow() const;
    // Whether the calling task is inside this stack's Input.
    bool onInputTask() const;

    // IPv4 (ip4.cpp).
    void ipInput(const SharedBytes& packet);
    platform::Status sendIP(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload);
    platform::Status sendIPFrom(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                std::span<const uint8_t> payload);
    // sendIPFrom with the payload given in parts, which are laid one after
    // the other into the frame; the first part holds the transport header.
    platform::Status sendIPParts(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                 std::span<const std::span<const uint8_t>> parts);

    // ICMP (icmp.cpp).
    void icmpInput(IPAddr src, std::span<const uint8_t> message);
    void sendICMPError(IPAddr dst, uint8_t type, uint8_t code, std::span<const uint8_t> packet);

    // UDP (udp.cpp).
    platform::Status sendUDP(std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst, uint16_t dstPort,
                             std::span<const uint8_t> payload);
    // `toBroadcast`: sent to the limited or the subnet's broadcast address.
    void udpInput(IPAddr src, IPAddr dst, bool toBroadcast, std::span<const uint8_t> message,
                  const SharedBytes& packet);

    // TCP (tcp.cpp, tcp_input.cpp): input of segments to the interface
    // address `dst`, the answer to segments of no connection, passive open,
    // and sending a connection's segments.
    void tcpInput(IPAddr src, IPAddr dst, const SharedBytes& message);
    void tcpRefuse(const TCPKey& key, const Segment& seg);
    void tcpSyn(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const Segment& seg);
    // A SYN-ACK whose sequence number is a SYN cookie, for a listener whose
    // backlog is full of half-open connections; no record is made.
    void tcpSynCookie(const TCPKey& key, const Segment& seg);
    // An acknowledgement for a listener that returns one of our cookies
    // makes the connection and takes the segment; false when it does not.
    bool tcpCookieAck(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const Segment& seg);
    void sendTCP(const TCPKey& key, std::span<std::vector<uint8_t>> segments);
    // Sends an IPv4 packet whose payload the caller built in place: `frame`
    // begins with room for the Ethernet and IPv4 headers (tcpFrameRoom
    // bytes), which this fills in; otherwise as sendIPFrom.
    platform::Status sendIPFrame(std::optional<IPAddr> src, IPAddr dst, uint8_t proto, std::vector<uint8_t> frame);

    std::shared_ptr<Device> dev_;
    const HardwareAddr mac_;

    // Guards every field below it up to `echo_`. Held only for short
    // bookkeeping: never while sending a frame or waiting, and no other lock
    // is taken while it is held. A connection's lock may be held when it is
    // taken.
    //
    // The stack's locks, in the order they may be taken (each only after
    // the ones before it, or alone):
    //   a TCP connection's `mu_` (tcp.h);
    //   this `mu_`, the filter's (filter.h), the UDP endpoints' (udp_endpoints.h)
    //   or the resolver's cache (dns.h);
    //   TCP's table (tcp_table.h), after the filter's when the filter asks
    //   about a connection.
    // A frame is sent, and a task waits, with none of them held.
    mutable std::mutex mu_;
    inet::Config cfg_;
    ARPTable arp_;
    // Resolutions running for packets sent from input (at most
    // arpInputResolutions), and the packets dropped for want of one.
    int inputResolutions_ = 0;
    std::atomic<uint64_t> inputDropped_{0};
    uint16_t ipID_ = 0;  // identification of the last IPv4 packet sent
    std::unordered_map<uint32_t, std::shared_ptr<platform::Queue<platform::Time>>> echo_;

    // UDP's endpoints, under a lock of their own.
    UDPEndpoints udpEndpoints_;

    // TCP's connections and listeners, under a lock of their own.
    TCPTable tcpTable_;
    SynCookies tcpCookies_;
    // Tests run TCP's timers for this many times their length (shorter or
    // longer), and may shorten time-wait alone (0: not), at any time; the
    // protocol's arithmetic is unchanged.
    std::atomic<double> tcpTimerScale_{1};
    std::atomic<int64_t> tcpTimeWaitNanos_{0};
    // Tests may shorten the life of learned addresses (0: arpLifetime).
    std::atomic<int64_t> arpLifetimeNanos_{0};

    platform::NowFunc now_;
    // The packet filter's policy and state, under a lock of its own.
    Filter filter_{now_, tcpTable_};
    Spawner spawn_;
    // Users of the UDP endpoints: the name resolver and the DHCP client.
    const std::unique_ptr<Resolver> resolver_;
    const std::unique_ptr<DHCPClient> dhcp_;

public:
    static constexpr uint16_t firstEphemeral = TCPTable::firstEphemeral;
    static constexpr uint16_t lastEphemeral = TCPTable::lastEphemeral;
    static_assert(firstEphemeral == UDPEndpoints::firstEphemeral && lastEphemeral == UDPEndpoints::lastEphemeral);
};

}  // namespace inet
