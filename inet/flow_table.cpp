/*
 * Keeps a list in order of last refresh beside a map of iterators into it; splice moves a
 * refreshed flow to the back without invalidating its iterator, so the map needs no update.
 */
#include "inet/flow_table.h"

namespace inet {

void FlowTable::Start(const FlowKey& k, platform::Time now) {
    // The oldest flows come first: prune those whose time is over.
    while (!byAge_.empty() && now - byAge_.front().Sent >= flowLifetime) {
        // The map entry goes first, because its key is read from the node that pop_front frees.
        flows_.erase(byAge_.front().key);
        byAge_.pop_front();
    }
    if (auto it = flows_.find(k); it != flows_.end()) {
        it->second->Sent = now;
        byAge_.splice(byAge_.end(), byAge_, it->second);
        return;
    }
    if (flows_.size() >= capacity_ && !byAge_.empty()) {
        flows_.erase(byAge_.front().key);
        byAge_.pop_front();
    }
    byAge_.push_back(Entry{k, now});
    flows_.emplace(k, std::prev(byAge_.end()));
}

bool FlowTable::Live(const FlowKey& k, platform::Time now) const {
    auto it = flows_.find(k);
    return it != flows_.end() && now - it->second->Sent < flowLifetime;
}

}  // namespace inet
