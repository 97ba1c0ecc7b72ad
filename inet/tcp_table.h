// TCP's tables: connections by their addresses and ports, listeners by port,
// the half-open connections each listener counts, and the next ephemeral
// port. They have a lock of their own, the innermost of the stack's: it may
// be taken with a connection's lock or the filter's lock held, and no other
// lock of the stack is taken while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "inet/records/addr.h"
#include "platform/result.h"

namespace inet {

struct TCPConn;
struct TCPListener;

// Key of the connection table: local and remote address and port.
struct TCPKey {
    IPAddr LocalAddr;
    uint16_t LocalPort = 0;
    IPAddr RemoteAddr;
    uint16_t RemotePort = 0;
    bool operator==(const TCPKey&) const = default;
};
struct TCPKeyHash {
    size_t operator()(const TCPKey& k) const noexcept {
        uint64_t a = uint64_t(k.LocalAddr.Uint32()) << 32 | k.RemoteAddr.Uint32();
        uint64_t p = uint64_t(k.LocalPort) << 16 | k.RemotePort;
        return std::hash<uint64_t>{}(a ^ (p * 0x9e3779b97f4a7c15ull));
    }
};

class TCPTable {
public:
    static constexpr uint16_t firstEphemeral = 49152;
    static constexpr uint16_t lastEphemeral = 65535;

    // Makes a connection record for a key; called with the table's lock held.
    using MakeConn = std::function<std::shared_ptr<TCPConn>(const TCPKey&)>;

    // The connection of a segment or, when it has none, the listener of its
    // port; either may be null.
    struct Match {
        std::shared_ptr<TCPConn> Conn;
        std::shared_ptr<TCPListener> Listener;
    };
    Match Lookup(const TCPKey& key) const;
    // Whether a connection has the key: the filter's one question to TCP.
    bool Has(const TCPKey& key) const;

    // Makes a listener for a port; called with the table's lock held.
    using MakeListener = std::function<std::shared_ptr<TCPListener>(uint16_t port)>;
    // Puts a new listener on `port`, or on the next free ephemeral port when
    // `port` is 0; ErrPortInUse when the port has one, or none is free.
    platform::Result<std::shared_ptr<TCPListener>> AddListener(uint16_t port, const MakeListener& make);
    // Takes the listener off its port (when it is still there) and returns
    // the connections it has still opening.
    std::vector<std::weak_ptr<TCPConn>> RemoveListener(const TCPListener& l);

    // A connection from `local` to dst:port on the next free ephemeral port;
    // null when every one is taken.
    std::shared_ptr<TCPConn> AddDialled(IPAddr local, IPAddr dst, uint16_t port, const MakeConn& make);
    // What a SYN to a listener made: the new connection, or none when the
    // listener has left its port or its backlog is full; then `cookie` says
    // that its accept queue has room, which a SYN cookie may take later.
    struct Opening {
        std::shared_ptr<TCPConn> Conn;
        bool Cookie = false;
    };
    Opening AddOpening(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const MakeConn& make);
    // A connection whose handshake ended with a SYN cookie; null when the
    // listener has left its port, its accept queue is full or the key is
    // taken.
    std::shared_ptr<TCPConn> AddCookie(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const MakeConn& make);
    // The connection no longer opens on `l` (handed over or ended).
    void Opened(TCPListener& l, const TCPConn* c);
    // Removes the connection when the key is still its.
    void Remove(const TCPKey& key, const TCPConn* c);

    // For tests and the fuzz target.
    std::vector<std::shared_ptr<TCPConn>> Conns() const;
    size_t Size() const;
    size_t ListenerCount() const;
    int Pending(const TCPListener& l) const;
    void SetNextPort(uint16_t p);
    // Gives every port of [first, last] to the listener, cheaply, and back.
    void Occupy(uint16_t first, uint16_t last, const std::shared_ptr<TCPListener>& l);
    void Free(uint16_t first, uint16_t last);

private:
    mutable std::mutex mu_;
    std::unordered_map<TCPKey, std::shared_ptr<TCPConn>, TCPKeyHash> conns_;
    std::unordered_map<uint16_t, std::shared_ptr<TCPListener>> listeners_;
    uint16_t nextPort_ = firstEphemeral;
};

}  // namespace inet
