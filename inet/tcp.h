// TCP over the interface: the connection and listener tables, passive and
// active open, finding a received segment's connection or listener, the
// answers to segments of no connection (resets, SYN cookies), and sending
// the segments connections build. The connections themselves are tcp_conn.h's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "inet/records/addr.h"
#include "inet/runtime.h"
#include "inet/shared_bytes.h"
#include "inet/syn_cookie.h"
#include "inet/tcp_table.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace inet {

class Interface;
class Filter;
struct TCPConn;
struct TCPListener;
struct Segment;

class TCP {
public:
    TCP(Interface& iface, Filter& filter, const Runtime& runtime)
        : iface_(iface), filter_(filter), runtime_(runtime) {}

    // Listens for connections on `port`, or on a free ephemeral port when
    // `port` is 0 (the listener's Port tells which).
    platform::Result<std::shared_ptr<TCPListener>> Listen(uint16_t port);
    // Opens a connection to dst:port from an ephemeral port, within
    // `timeout` (none when 0 or less).
    platform::Result<std::shared_ptr<TCPConn>> Dial(IPAddr dst, uint16_t port, platform::Duration timeout);
    // A segment from `src` to the interface address `dst`.
    void Input(IPAddr src, IPAddr dst, const SharedBytes& message);
    // Whether the key names a connection (the filter's question about
    // segments that open nothing).
    bool Has(const TCPKey& key) const { return table_.Has(key); }

private:
    friend struct TCPConn;
    friend struct TCPListener;
    friend struct StackInspector;  // tests look at the tables and set the timers

    // Tests run the timers for `scale` times their length (shorter or
    // longer), and time-wait for `timeWait` when given; the protocol's
    // arithmetic is unchanged.
    void setTimers(double scale, std::optional<platform::Duration> timeWait);

    // The answer to a segment that belongs to nothing.
    void refuse(const TCPKey& key, const Segment& seg);
    // Passive open: a SYN for a listener.
    void synReceived(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const Segment& seg);
    // A SYN-ACK whose sequence number is a SYN cookie, for a listener whose
    // backlog is full of half-open connections; no record is made.
    void sendSynCookie(const TCPKey& key, const Segment& seg);
    // An acknowledgement for a listener that returns one of our cookies
    // makes the connection and takes the segment; false when it does not.
    bool cookieAck(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const Segment& seg);
    // A new connection record that holds this protocol (and so the stack)
    // while it works.
    std::shared_ptr<TCPConn> newConn(const TCPKey& key);
    // Sends a connection's finished segments, checksums filled in here: a
    // segment comes with the sum of its data in its checksum field (as
    // TCPConn::build leaves it), or zero there when it carries none.
    void send(const TCPKey& key, std::span<std::vector<uint8_t>> segments);
    // A timer's duration as the timers run now, and time-wait's.
    platform::Duration timerDuration(platform::Duration d) const;
    platform::Duration timeWait() const;

    Interface& iface_;
    Filter& filter_;
    const Runtime& runtime_;
    // The connections and listeners, under a lock of their own.
    TCPTable table_;
    SynCookies cookies_;
    std::atomic<double> timerScale_{1};
    std::atomic<int64_t> timeWaitNanos_{0};  // 0: not shortened
};

}  // namespace inet
