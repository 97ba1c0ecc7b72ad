// Socket addresses as the client's sockets take and give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inet/records/addr.h"
#include "platform/result.h"

namespace network {

// A network ("tcp", "udp", or another a caller names), an IP address as
// text (IPv4 dotted, or any other form a caller has) and a port.
struct Addr {
    std::string Net;
    std::string IP;
    uint16_t Port = 0;

    // "10.0.2.15:80"; empty for the empty address.
    std::string String() const;
    bool operator==(const Addr&) const = default;
};

// Reads "a.b.c.d:port" as an address of `net`; nothing when it does not
// parse.
std::optional<Addr> ParseAddr(std::string_view net, std::string_view text);

// The IPv4 address of an address's IP text: dotted, or IPv4 mapped into
// IPv6 ("::ffff:10.0.0.1"); nothing for any other.
std::optional<inet::IPAddr> IPv4Of(const Addr& a);

}  // namespace network
