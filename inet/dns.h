// The DNS resolver and cache: the cache entry and the resolver's constants.
// The operations are members of Stack (dns.cpp): LookupHost and lookup
// resolve names to IPv4 addresses through the configured name servers and
// the per-stack cache; ForwardDNS passes a client's raw query to them. The
// messages themselves are dns_message.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "inet/addr.h"
#include "platform/clock.h"

namespace inet {

using namespace std::chrono_literals;

inline constexpr uint16_t dnsPort = 53;
inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsClass = 1;  // IN
// How long to wait for one server's answer, and how many passes over the
// list of servers one look-up or forwarded query makes.
inline constexpr platform::Duration dnsWait = 2s;
inline constexpr int dnsRounds = 2;
// The longest a cached answer is used, and how long "no such host" is.
inline constexpr auto dnsMaxTTL = std::chrono::seconds(86400);
inline constexpr auto dnsNegativeTTL = std::chrono::seconds(30);

// One cache entry: the addresses in the order of the answer (none for "no
// such host"), used until `expires` on the stack's clock.
struct dnsEntry {
    std::vector<IPAddr> addrs;
    platform::Time expires{};
};

}  // namespace inet
