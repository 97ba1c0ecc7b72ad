// The DNS resolver and cache of one stack, a user of the stack's UDP
// endpoints (and of a TCP connection for an answer too large for them): LookupHost and Lookup resolve names to IPv4 addresses through
// the configured name servers and the cache; Forward passes a client's raw
// query to them. The messages themselves are records/dns_message.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inet/dns_cache.h"
#include "inet/records/addr.h"
#include "inet/records/dns_message.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace inet {

inline constexpr uint16_t dnsPort = 53;
// How long to wait for one server's answer, and how many passes over the
// list of servers one look-up or forwarded query makes.
inline constexpr platform::Duration dnsWait = std::chrono::seconds(2);
inline constexpr int dnsRounds = 2;
// How long "no such host" is cached.
inline constexpr auto dnsNegativeTTL = std::chrono::seconds(30);

class Interface;
class UDP;
class TCP;
class Filter;

class Resolver {
public:
    // `now` is the stack's clock, which the cache's times are on.
    Resolver(const Interface& iface, UDP& udp, TCP& tcp, const Filter& filter, const platform::NowFunc& now)
        : iface_(iface), udp_(udp), tcp_(tcp), filter_(filter), now_(now) {}

    // The IPv4 addresses of a host name, from the cache or the configured
    // name servers; an address in dotted form is its own answer. ErrBlocked
    // for a blocked site, ErrBadName, ErrNoDNS, ErrNotFound, ErrTimeout or
    // the last server's failure.
    platform::Result<std::vector<IPAddr>> LookupHost(std::string_view name);
    // LookupHost without the blocked-site check.
    platform::Result<std::vector<IPAddr>> Lookup(std::string_view name);
    // A client's query passed to the name servers; the first answer with its
    // identifier, unchanged.
    platform::Result<std::vector<uint8_t>> Forward(std::span<const uint8_t> query);

    // How long one server's answer is waited for (dnsWait unless set); an
    // answer too large for a datagram has as long again over TCP.
    void SetWait(platform::Duration d) { waitNanos_ = d.count(); }

private:
    void cache(const std::string& name, std::vector<IPAddr> addrs, std::chrono::seconds lifetime);

    const Interface& iface_;  // the name servers of its configuration
    UDP& udp_;
    TCP& tcp_;
    const Filter& filter_;
    const platform::NowFunc& now_;
    std::atomic<int64_t> waitNanos_{dnsWait.count()};

    // Guards the cache alone; held for no send or wait, and no other lock
    // is taken while it is held.
    std::mutex mu_;
    DNSCache cache_;  // by normalized name
};

}  // namespace inet
