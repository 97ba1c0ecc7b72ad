// Client sockets: adapters over socket channels that the network service
// opens for "dial" and "listen" (tagged messages, credit for TCP streams).
// Each is used like an ordinary connection, listener or packet socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/network/addr.h"
#include "sdk/network/deadlines.h"
#include "sdk/zem/handle.h"

namespace network {

// A TCP connection. One task may read while another writes.
class Stream {
public:
    Stream(zem::OwnedHandle ch, Addr local, Addr remote);

    // At least one byte, platform::ErrEOF at the end of the stream, or the
    // stream's error (a reset is ECONNRESET). Waits for data until the read
    // deadline; data already there is returned whatever the deadline.
    platform::Result<size_t> Read(std::span<uint8_t> b);
    // Writes all of `p` in messages of at most MaxFrame bytes: its length,
    // or the error that stopped it (EPIPE once the service is gone).
    platform::Result<size_t> Write(std::span<const uint8_t> p);
    // Closes the socket; the service closes the connection gracefully.
    platform::Status Close();
    // Closes the sending side: the peer reads the end of the stream.
    platform::Status CloseWrite();

    Addr LocalAddr() const { return local_; }
    Addr RemoteAddr() const { return remote_; }
    void SetDeadline(platform::Time t) { dl_.SetDeadline(t); }
    void SetReadDeadline(platform::Time t) { dl_.SetReadDeadline(t); }
    void SetWriteDeadline(platform::Time t) { dl_.SetWriteDeadline(t); }

private:
    // Reports consumed bytes to the service; rmu_ held.
    void credit();
    // Takes one message into `buf_` (its data is what is pending), `eof_`
    // or `err_`; rmu_ held, and only when nothing is pending.
    platform::Status receive();
    std::span<const uint8_t> pending() const { return std::span(buf_).subspan(pendingAt_, pendingEnd_ - pendingAt_); }

    Deadlines dl_;
    zem::OwnedHandle ch_;
    const Addr local_, remote_;
    std::mutex rmu_;
    // The last data message read; the bytes from pendingAt_ to pendingEnd_
    // are not yet read. Reads take them from here: one copy per byte, and
    // nothing shifted.
    std::vector<uint8_t> buf_;
    size_t pendingAt_ = 0, pendingEnd_ = 0;
    uint32_t unpaid_ = 0;
    bool eof_ = false;
    std::optional<platform::Error> err_;
    std::vector<uint8_t> message_;  // a data message being written; wmu_ held
    std::mutex wmu_;
    std::atomic<bool> closed_{false};
};

// A TCP listener: each Accept is a stream of a connection the service
// accepted.
class Listener {
public:
    Listener(zem::OwnedHandle ch, network::Addr a) : ch_(std::move(ch)), addr_(std::move(a)) {}

    platform::Result<std::unique_ptr<Stream>> Accept();
    network::Addr Addr() const { return addr_; }
    // Closes the listener channel, which stops the listener at the service.
    platform::Status Close();

private:
    zem::OwnedHandle ch_;
    const network::Addr addr_;
    std::atomic<bool> closed_{false};
};

// A UDP socket: with a remote when opened by dialling, without one when
// listening.
class PacketConn {
public:
    PacketConn(zem::OwnedHandle ch, Addr local, std::optional<Addr> remote)
        : ch_(std::move(ch)), local_(std::move(local)), remote_(std::move(remote)) {}

    // The next datagram (as much of its payload as fits) and its sender.
    platform::Result<std::pair<size_t, Addr>> ReadFrom(std::span<uint8_t> b);
    platform::Result<size_t> WriteTo(std::span<const uint8_t> p, const Addr& to);
    platform::Result<size_t> Read(std::span<uint8_t> b);
    // Sends to the remote; "network: not connected" without one.
    platform::Result<size_t> Write(std::span<const uint8_t> p);
    platform::Status Close();

    Addr LocalAddr() const { return local_; }
    std::optional<Addr> RemoteAddr() const { return remote_; }
    void SetDeadline(platform::Time t) { dl_.SetDeadline(t); }
    void SetReadDeadline(platform::Time t) { dl_.SetReadDeadline(t); }
    void SetWriteDeadline(platform::Time t) { dl_.SetWriteDeadline(t); }

private:
    Deadlines dl_;
    zem::OwnedHandle ch_;
    const Addr local_;
    const std::optional<Addr> remote_;
    std::atomic<bool> closed_{false};
};

// A pseudo-connection that carries DNS messages as over TCP (each preceded
// by its 2-byte length): a complete query written is sent with "dns", and
// the answer is read back the same way.
class Conn;

class DNSConn {
public:
    explicit DNSConn(Conn& service) : service_(service) {}

    platform::Result<size_t> Write(std::span<const uint8_t> p);
    // Answer bytes, or platform::ErrEOF when none are left.
    platform::Result<size_t> Read(std::span<uint8_t> b);
    platform::Status Close() { return platform::Ok(); }

    Addr LocalAddr() const { return Addr{.Net = "udp"}; }
    Addr RemoteAddr() const { return Addr{.Net = "udp"}; }
    // Stored; a DNSConn never waits, so they limit nothing.
    void SetDeadline(platform::Time t) { dl_.SetDeadline(t); }
    void SetReadDeadline(platform::Time t) { dl_.SetReadDeadline(t); }
    void SetWriteDeadline(platform::Time t) { dl_.SetWriteDeadline(t); }

private:
    Conn& service_;
    Deadlines dl_;
    std::mutex mu_;
    std::vector<uint8_t> query_;
    std::vector<uint8_t> answer_;
};

// What socket made: a Stream for a dialled TCP socket, a Listener for a
// listening one, a PacketConn for UDP.
using Socket = std::variant<std::unique_ptr<Stream>, std::unique_ptr<Listener>, std::unique_ptr<PacketConn>>;

enum class SocketType { Stream, Datagram };

// Creates a socket through the network service: "dial" to `remote` when one
// is given (within `deadline`, if any), otherwise "listen" on `local`'s port.
platform::Result<Socket> socket(std::optional<platform::MonoTime> deadline, SocketType type,
                                const std::optional<Addr>& local, const std::optional<Addr>& remote);

// The same on a given connection.
platform::Result<Socket> SocketOn(Conn& service, std::optional<platform::MonoTime> deadline, SocketType type,
                                  const std::optional<Addr>& local, const std::optional<Addr>& remote);

// A DNS pseudo-connection; ErrNotDeclared without a connection to the
// service. The network and address are not used: the service forwards the
// queries to its own name servers.
platform::Result<std::unique_ptr<DNSConn>> dialDNS(std::string_view network, std::string_view address);

}  // namespace network
