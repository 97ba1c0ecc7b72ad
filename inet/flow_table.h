// The packet filter's flows: what was sent recently, by protocol, local port
// and remote address and port, so that answers to it may come in. The table
// holds at most a fixed number of flows; old ones are pruned as new ones are
// recorded, and when every flow is still fresh the one refreshed least
// recently makes room. A flood that makes the stack answer ever new remote
// addresses therefore costs a bounded table and constant work per packet.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "inet/records/addr.h"
#include "platform/clock.h"

namespace inet {

// Key of the flow table: protocol, local port, remote address and port.
struct FlowKey {
    uint8_t Proto = 0;
    uint16_t local = 0;
    IPAddr RemoteAddr;
    uint16_t RemotePort = 0;
    bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
        uint64_t v = (uint64_t(k.RemoteAddr.Uint32()) << 32) ^ (uint64_t(k.Proto) << 40) ^
                     (uint64_t(k.local) << 16) ^ k.RemotePort;
        return std::hash<uint64_t>{}(v);
    }
};

// Flows at most in the table (about 100 bytes each).
inline constexpr size_t flowTableSize = 16384;
// Flows of answers to unasked packets (a SYN-ACK), kept apart from the rest.
inline constexpr size_t answerFlows = flowTableSize / 4;
// How long an outgoing packet lets answers of its flow in.
inline constexpr platform::Duration flowLifetime = std::chrono::seconds(120);

class FlowTable {
public:
    explicit FlowTable(size_t capacity = flowTableSize) : capacity_(capacity) {}

    // Records that the flow `k` sent a packet at `now`.
    void Start(const FlowKey& k, platform::Time now);
    // Whether the flow `k` sent a packet within flowLifetime before `now`.
    bool Live(const FlowKey& k, platform::Time now) const;
    size_t Size() const { return flows_.size(); }

private:
    struct Entry {
        FlowKey key;
        platform::Time Sent;
    };
    const size_t capacity_;
    // Every flow, the one refreshed least recently first, and where each
    // one is in that list. The oldest time is read without a look-up.
    std::list<Entry> byAge_;
    std::unordered_map<FlowKey, std::list<Entry>::iterator, FlowKeyHash> flows_;
};

}  // namespace inet
