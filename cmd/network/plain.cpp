/*
 * Finds an error's client text by walking a fixed table.
 */
#include "cmd/network/plain.h"

#include <utility>

#include "inet/inet.h"

namespace network::service {

std::string plain(const platform::Error& err) {
    // Rewording a text can break clients, since the client library turns some of them back into
    // error kinds.
    static const std::pair<const platform::Error*, const char*> texts[] = {
        {&inet::ErrTimeout, "no reply"},
        {&inet::ErrUnreachable, "host unreachable"},
        {&inet::ErrNoAddress, "no address yet"},
        {&inet::ErrNotFound, "no such host"},
        {&inet::ErrNoDNS, "no DNS server"},
        {&inet::ErrBadName, "not a valid name"},
        {&inet::ErrBlocked, "blocked by the network's rules"},
        {&inet::ErrDisabled, "the interface is turned off"},
        {&inet::ErrRefused, "connection refused"},
        {&inet::ErrReset, "connection reset"},
        {&inet::ErrClosed, "closed"},
        {&inet::ErrPortInUse, "address in use"},
        {&inet::ErrNotAHost, "not an address on the network (loopback, zero, multicast or reserved)"},
    };
    // The first match wins, so order matters if an error matches two entries; inet::ErrTimeout,
    // for example, stops at the first and gives "no reply".
    for (const auto& [e, text] : texts)
        if (err.Is(*e)) return text;
    return err.Message();
}

}  // namespace network::service
