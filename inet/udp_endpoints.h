// The UDP endpoints of a stack, by port, and the next ephemeral port to try.
// They have a lock of their own, held only for the table's bookkeeping, with
// no other lock of the stack held or taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/result.h"

namespace inet {

class UDPConn;

class UDPEndpoints {
public:
    static constexpr uint16_t firstEphemeral = 49152;
    static constexpr uint16_t lastEphemeral = 65535;

    // Makes the endpoint for a port; called with the table's lock held.
    using MakeEndpoint = std::function<std::shared_ptr<UDPConn>(uint16_t port)>;

    // Binds an endpoint to `port`, or to a free ephemeral port for 0;
    // ErrPortInUse when it is taken or none is free.
    platform::Result<std::shared_ptr<UDPConn>> Bind(uint16_t port, const MakeEndpoint& make);
    // Unbinds the endpoint when the port is still its.
    void Unbind(const UDPConn* c, uint16_t port);
    // The endpoint bound to `port`, or null.
    std::shared_ptr<UDPConn> Find(uint16_t port) const;

    // For tests.
    size_t Size() const;
    void SetNextPort(uint16_t p);
    // Binds every port of [first, last] to one endpoint, cheaply.
    void Occupy(uint16_t first, uint16_t last, const std::shared_ptr<UDPConn>& c);

private:
    mutable std::mutex mu_;
    std::unordered_map<uint16_t, std::shared_ptr<UDPConn>> endpoints_;
    uint16_t nextPort_ = firstEphemeral;
};

}  // namespace inet
