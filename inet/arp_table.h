// The address resolution table: entries by IPv4 address, never more than a
// fixed number of them. When a new address needs room the entry used least
// recently goes, so hosts that flood the link with new senders can displace
// only each other and idle neighbours, never grow the table.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "inet/arp.h"
#include "inet/records/addr.h"

namespace inet {

class ARPTable {
public:
    explicit ARPTable(size_t capacity = arpTableSize) : capacity_(capacity) {}

    // The entry of `a`, marked as used now; none when absent or stale (its
    // time passed with no resolution running), in which case it is removed.
    ARPEntry* Find(IPAddr a, platform::Time now);
    // Replaces or adds the entry of `a`, marked as used now; adding to a
    // full table first removes the entry used least recently.
    ARPEntry& Put(IPAddr a, ARPEntry e);

    size_t Size() const { return entries_.size(); }
    // The entry of `a` as it is, not marked as used (tests).
    const ARPEntry* Peek(IPAddr a) const;

private:
    struct Slot {
        ARPEntry Entry;
        std::list<IPAddr>::iterator Use;  // its place in `used_`
    };
    const size_t capacity_;
    std::unordered_map<IPAddr, Slot> entries_;
    // Every address of `entries_`, the one used most recently first.
    std::list<IPAddr> used_;
};

}  // namespace inet
