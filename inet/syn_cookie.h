// SYN cookies: when a listener's backlog is full of half-open connections,
// its SYN-ACK carries as initial sequence number a keyed digest of the
// connection's addresses, the peer's initial sequence number and the time,
// together with the peer's MSS rounded down to one of eight values. No
// record is kept: a peer that really exists returns the number in its
// acknowledgement, and the connection is made from that. A flood from
// spoofed sources therefore costs no memory and cannot keep a real client
// out. Window scaling cannot be carried; such a connection goes without it.
#pragma once

#include <cstdint>
#include <optional>

#include "inet/tcp_table.h"
#include "platform/clock.h"

namespace inet {

class SynCookies {
public:
    // A fresh random key.
    SynCookies();
    // The same key every time, for tests.
    SynCookies(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

    // The initial sequence number that answers the SYN `peerISS` on `key`,
    // carrying `mss` (rounded down to the values a cookie can hold; at least
    // the smallest).
    uint32_t Make(const TCPKey& key, uint32_t peerISS, int mss, platform::MonoTime now) const;
    // The MSS a returned cookie carries, or nothing when it was not made for
    // this key and peer sequence number within the last cookieLifetime.
    std::optional<int> Check(const TCPKey& key, uint32_t peerISS, uint32_t cookie, platform::MonoTime now) const;

    // A cookie made in one period of this length is taken in that period
    // and the next.
    static constexpr platform::Duration cookiePeriod = std::chrono::seconds(64);

private:
    uint32_t digest(const TCPKey& key, uint32_t peerISS, uint32_t period, uint32_t mssIndex) const;

    uint64_t k0_, k1_;
};

}  // namespace inet
