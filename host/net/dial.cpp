// dial and listen: one TCP connection joined to standard input and output,
// with nc's messages and exit statuses.
#include <fmt/format.h>

#include "host/net/ops.h"
#include "host/net/relay.h"
#include "sdk/network/hooks.h"
#include "sdk/network/sockets.h"

namespace host::net {

int Dial(const Command& c) {
    // Names go out as DNS messages through the service, like every look-up
    // of the client library.
    auto addrs = network::LookupHost(c.Host);
    if (!addrs) {
        fmt::print(stderr, "nc: getaddrinfo for host \"{}\" port {}: {}\n", c.Host, c.Port, addrs.error());
        return 1;
    }
    for (const auto& a : *addrs) {
        auto sock = network::socket(std::nullopt, network::SocketType::Stream, std::nullopt,
                                    network::Addr{.Net = "tcp", .IP = a.String(), .Port = c.Port});
        if (!sock) {
            fmt::print(stderr, "nc: connect to {} port {} (tcp) failed: {}\n", a.String(), c.Port, sock.error());
            continue;
        }
        auto& s = *std::get<std::unique_ptr<network::Stream>>(*sock);
        if (auto st = Relay(s, 0, 1); !st) {
            fmt::print(stderr, "nc: {}\n", st.error());
            return 1;
        }
        return 0;
    }
    return 1;
}

int Listen(const Command& c) {
    auto sock = network::socket(std::nullopt, network::SocketType::Stream,
                                network::Addr{.Net = "tcp", .Port = c.Port}, std::nullopt);
    if (!sock) {
        fmt::print(stderr, "nc: cannot listen on port {}: {}\n", c.Port, sock.error());
        return 1;
    }
    auto& l = *std::get<std::unique_ptr<network::Listener>>(*sock);
    // Told on standard error so that whoever connects knows when to.
    fmt::print(stderr, "Listening on {}\n", l.Addr().String());
    auto accepted = l.Accept();
    (void)l.Close();
    if (!accepted) {
        fmt::print(stderr, "nc: accept: {}\n", accepted.error());
        return 1;
    }
    fmt::print(stderr, "Connection received on {}\n", (*accepted)->RemoteAddr().String());
    if (auto st = Relay(**accepted, 0, 1); !st) {
        fmt::print(stderr, "nc: {}\n", st.error());
        return 1;
    }
    return 0;
}

}  // namespace host::net
