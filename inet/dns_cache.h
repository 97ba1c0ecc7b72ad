// The resolver's cache of answers: a bounded map from normalized host name
// to the addresses last learnt for it. Past its bound the least recently
// used name goes; an expired entry goes as soon as a look-up meets it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inet/records/addr.h"
#include "platform/clock.h"

namespace inet {

// The most names the cache keeps (an entry costs some 200 bytes), so that
// look-ups of ever new names cannot grow it without end.
inline constexpr size_t dnsCacheEntries = 4096;

// One cache entry: the addresses in the order of the answer (none for "no
// such host"), used until `expires` on the stack's clock.
struct DNSEntry {
    std::vector<IPAddr> Addrs;
    platform::Time Expires{};
};

// Not locked: the resolver guards it.
class DNSCache {
public:
    explicit DNSCache(size_t capacity = dnsCacheEntries) : capacity_(capacity) {}

    // The entry of `name` while it is in force at `now`, which makes it the
    // most recently used; an entry found expired is removed.
    std::optional<DNSEntry> Find(const std::string& name, platform::Time now);
    // Stores the entry of `name`, replacing an older one; when the cache is
    // full, the least recently used name makes room.
    void Store(const std::string& name, DNSEntry entry);
    size_t Size() const { return entries_.size(); }

private:
    using Order = std::list<std::string>;  // most recently used first
    struct Slot {
        DNSEntry Entry;
        Order::iterator Used;
    };

    const size_t capacity_;
    Order order_;
    std::unordered_map<std::string, Slot> entries_;
};

}  // namespace inet
