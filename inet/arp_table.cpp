/*
 * Keeps a hash map and a recency list in step: each map slot holds an iterator to its address's
 * list node, so a use moves that node to the front in constant time.
 */
#include "inet/arp_table.h"

namespace inet {

ARPEntry* ARPTable::Find(IPAddr a, platform::Time now) {
    auto it = entries_.find(a);
    if (it == entries_.end()) return nullptr;
    Slot& s = it->second;
    if (!s.Entry.Waiting && now >= s.Entry.Expires) {
        // The list node goes first, as `s` lives in the map entry erased next.
        used_.erase(s.Use);
        entries_.erase(it);
        return nullptr;
    }
    used_.splice(used_.begin(), used_, s.Use);
    return &s.Entry;
}

ARPEntry& ARPTable::Put(IPAddr a, ARPEntry e) {
    if (auto it = entries_.find(a); it != entries_.end()) {
        used_.splice(used_.begin(), used_, it->second.Use);
        it->second.Entry = std::move(e);
        return it->second.Entry;
    }
    if (entries_.size() >= capacity_ && !used_.empty()) {
        // The key is read from the list node, so the node goes last.
        entries_.erase(used_.back());
        used_.pop_back();
    }
    used_.push_front(a);
    return entries_.emplace(a, Slot{std::move(e), used_.begin()}).first->second.Entry;
}

const ARPEntry* ARPTable::Peek(IPAddr a) const {
    auto it = entries_.find(a);
    return it == entries_.end() ? nullptr : &it->second.Entry;
}

}  // namespace inet
