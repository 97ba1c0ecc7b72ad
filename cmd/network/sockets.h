// Sockets: a client's "dial" or "listen" becomes a channel of its own, whose
// service end a task (or two) joins to the stack's TCP connection, TCP
// listener or UDP endpoint.
//
// Stream channels carry tagged messages (sdk/network/frames.h) with credit:
// the service has at most FlowWindow data bytes outstanding towards the
// client and stops reading from TCP while it has none left, so that the TCP
// receive window closes and the peer is held back. UDP channels carry one
// datagram per message: tag 0, IPv4 address, big-endian port, payload.
//
// A task that shares a channel end with another never closes it under the
// other's feet: the end is closed once both have ended, which at the latest
// is when the client closes its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/network/allowance.h"
#include "inet/inet.h"
#include "inet/tcp_conn.h"
#include "inet/udp.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/handle.h"

namespace network::service {

// What opening a socket gave: the client's end of the socket channel (none
// on failure) and the reply to send with it.
struct Opened {
    zem::OwnedHandle Client;
    network::Reply Reply;
};

// Opens the socket of a "dial" or "listen" request on the stack and starts
// its tasks; the socket and the streams a listener hands out take their
// shares of `app`, and a socket past its bounds is not opened. The reply's
// "id" is left to the caller.
Opened open(inet::Stack& stack, const Request& req, std::shared_ptr<Allowance> app = Allowance::New());

// The remote address and port of a "dial": the host's first IPv4 address.
platform::Result<inet::AddrPort> address(inet::Stack& stack, std::string_view host, int64_t port);

// How long a TCP connection the client has closed is kept for its last data
// and FIN to be acknowledged (the socket's task holds it meanwhile).
inline constexpr platform::Duration deliveryTime = std::chrono::seconds(5);

// Waits until every socket task has ended, or `deadline`; false when it
// passed first. The service ends this way, so that what clients wrote last
// is delivered before the process goes.
bool SocketTasksEnded(platform::MonoTime deadline);

// Starts the stream task of a TCP connection, dialled or accepted, on the
// service's end of its channel, holding the stream's share of its app's
// allowance until it ends; the service waits for it before it ends.
void StartStream(zem::OwnedHandle ch, std::shared_ptr<inet::TCPConn> conn, Allowance::Share share);

// The time a "dial" waits for its connection: the request's "timeout" in
// nanoseconds as given, up to 120 s; none (0 or less) or a longer one waits
// 75 s.
platform::Duration DialTime(int64_t requested);

// The text form of an address and port: "10.0.2.15:80".
std::string AddrPort(inet::AddrPort a);

// The socket tasks. Each runs on the task that calls it until its socket is
// done, starts the helper tasks it needs and waits for them before it ends.
void stream(zem::OwnedHandle ch, std::shared_ptr<inet::TCPConn> conn);
// A listener's connections take their stream shares of `app` as they are
// accepted; one past the app's bounds is reset.
void listen(zem::OwnedHandle ch, std::shared_ptr<inet::TCPListener> listener,
            std::shared_ptr<Allowance> app = Allowance::New());
void datagrams(zem::OwnedHandle ch, std::shared_ptr<inet::UDPConn> endpoint, std::optional<inet::AddrPort> remote);

}  // namespace network::service
