/*
 * Maps each bound port to a shared endpoint, with the table and the port cursor under one mutex.
 * Bind picks the port, makes the endpoint and stores it under a single hold of the lock, so two
 * callers can't get the same port.
 */
#include "inet/udp_endpoints.h"

#include "inet/inet.h"

namespace inet {

platform::Result<std::shared_ptr<UDPConn>> UDPEndpoints::Bind(uint16_t port, const MakeEndpoint& make) {
    std::lock_guard lock(mu_);
    if (port == 0) {
        // The search goes round the ephemeral range at most once.
        for (int i = 0; i <= lastEphemeral - firstEphemeral; i++) {
            uint16_t candidate = nextPort_;
            // The cursor moves on past taken ports too, and wraps by hand: 65535 is followed by
            // 49152, not 0.
            nextPort_ = nextPort_ == lastEphemeral ? firstEphemeral : uint16_t(nextPort_ + 1);
            if (!endpoints_.contains(candidate)) {
                port = candidate;
                break;
            }
        }
        if (port == 0) return platform::Fail(ErrPortInUse);
    } else if (endpoints_.contains(port)) {
        return platform::Fail(ErrPortInUse);
    }
    auto conn = make(port);
    endpoints_.emplace(port, conn);
    return conn;
}

void UDPEndpoints::Unbind(const UDPConn* c, uint16_t port) {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(port);
    if (it != endpoints_.end() && it->second.get() == c) endpoints_.erase(it);
}

std::shared_ptr<UDPConn> UDPEndpoints::Find(uint16_t port) const {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(port);
    return it != endpoints_.end() ? it->second : nullptr;
}

size_t UDPEndpoints::Size() const {
    std::lock_guard lock(mu_);
    return endpoints_.size();
}

void UDPEndpoints::SetNextPort(uint16_t p) {
    std::lock_guard lock(mu_);
    nextPort_ = p;
}

void UDPEndpoints::Occupy(uint16_t first, uint16_t last, const std::shared_ptr<UDPConn>& c) {
    std::lock_guard lock(mu_);
    // The counter is 32 bits wide: a uint16_t would wrap to 0 and never pass a `last` of 65535.
    for (uint32_t p = first; p <= last; p++) endpoints_.emplace(uint16_t(p), c);
}

}  // namespace inet
