// UDP endpoints: a local port with a bounded queue of received datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "inet/addr.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "platform/signal.h"

namespace inet {

class Stack;

// Room of an endpoint's queue; datagrams beyond it are dropped.
inline constexpr size_t udpQueue = 128;

// An IPv4 address with a port.
struct AddrPort {
    IPAddr Addr;
    uint16_t Port = 0;
    bool operator==(const AddrPort&) const = default;
};

// One received datagram.
struct Datagram {
    AddrPort From;
    std::vector<uint8_t> Payload;  // a copy owned by the receiver
};

class UDPConn {
public:
    uint16_t Port() const { return port_; }

    // The next queued datagram; ErrTimeout when `timeout` passes first (0 or
    // less waits without limit); ErrClosed once the endpoint is closed.
    platform::Result<Datagram> ReadFrom(platform::Duration timeout);

    // Sends one datagram from this endpoint's port and the interface address
    // (0.0.0.0 while there is none).
    platform::Status WriteTo(std::span<const uint8_t> payload, AddrPort dst);

    // Unbinds the endpoint; its port can be bound again at once. Any number
    // of calls from any task; always succeeds.
    platform::Status Close();

private:
    friend class Stack;
    friend class DHCPClient;
    friend struct StackInspector;  // tests look inside

    // Sends from this endpoint's port and the given source address (the
    // DHCP client's 0.0.0.0 or leased address).
    platform::Status writeFrom(IPAddr src, std::span<const uint8_t> payload, AddrPort dst);
    UDPConn(std::weak_ptr<Stack> stack, uint16_t p) : s_(std::move(stack)), port_(p) {}

    // Weak, so that an endpoint nobody closed does not keep its stack alive.
    const std::weak_ptr<Stack> s_;
    const uint16_t port_;
    platform::Queue<Datagram> in_{udpQueue};  // one producer: the receive task
    std::once_flag closeOnce_;
    platform::Signal closed_;
};

}  // namespace inet
