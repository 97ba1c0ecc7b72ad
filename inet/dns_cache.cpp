/*
 * Bounds a map of answers by recency: a list holds the same names, latest use first, and each
 * slot's iterator reaches its list node directly.
 */
#include "inet/dns_cache.h"

namespace inet {

std::optional<DNSEntry> DNSCache::Find(const std::string& name, platform::Time now) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.Entry.Expires) {
        order_.erase(it->second.Used);
        entries_.erase(it);
        return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second.Used);
    return it->second.Entry;
}

void DNSCache::Store(const std::string& name, DNSEntry entry) {
    // Without this, a zero capacity would reach back() on an empty list.
    if (capacity_ == 0) return;
    if (auto it = entries_.find(name); it != entries_.end()) {
        it->second.Entry = std::move(entry);
        order_.splice(order_.begin(), order_, it->second.Used);
        return;
    }
    if (entries_.size() >= capacity_) {
        // Must precede pop_back, which destroys the string used as the key.
        entries_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(name);
    entries_.emplace(name, Slot{std::move(entry), order_.begin()});
}

}  // namespace inet
