// UDP over the interface: binding endpoints, datagram output with the
// pseudo-header checksum, and input into the endpoints' queues. An endpoint
// is a local port with a bounded queue of received datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "inet/records/addr.h"
#include "inet/runtime.h"
#include "inet/shared_bytes.h"
#include "inet/udp_endpoints.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "platform/signal.h"

namespace inet {

class Interface;
class ICMP;
class UDPConn;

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

class UDP {
public:
    UDP(Interface& iface, ICMP& icmp, const Runtime& runtime) : iface_(iface), icmp_(icmp), runtime_(runtime) {}

    // Binds an endpoint to `port`, or to a free ephemeral port for 0;
    // ErrPortInUse when it is taken or none is free.
    platform::Result<std::shared_ptr<UDPConn>> Listen(uint16_t port);
    // Sends one datagram from `src` (the interface address when none, and
    // 0.0.0.0 without one: UDP never fails for lack of an address).
    platform::Status Send(std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst, uint16_t dstPort,
                          std::span<const uint8_t> payload);
    // A datagram from `src` to `dst` in the IPv4 packet `packet`;
    // `toBroadcast`: sent to the limited or the subnet's broadcast address.
    void Input(IPAddr src, IPAddr dst, bool toBroadcast, std::span<const uint8_t> message,
               const SharedBytes& packet);

private:
    friend class UDPConn;
    friend struct StackInspector;  // tests look at the endpoints

    Interface& iface_;
    ICMP& icmp_;
    const Runtime& runtime_;
    // The endpoints, under a lock of their own.
    UDPEndpoints endpoints_;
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
    friend class UDP;
    friend class DHCPClient;
    friend struct StackInspector;  // tests look inside

    // Sends from this endpoint's port and the given source address (the
    // DHCP client's 0.0.0.0 or leased address).
    platform::Status writeFrom(IPAddr src, std::span<const uint8_t> payload, AddrPort dst);
    UDPConn(std::weak_ptr<UDP> udp, uint16_t p) : udp_(std::move(udp)), port_(p) {}

    // Weak, so that an endpoint nobody closed does not keep its stack alive.
    const std::weak_ptr<UDP> udp_;
    const uint16_t port_;
    platform::Queue<Datagram> in_{udpQueue};  // one producer: the receive task
    std::once_flag closeOnce_;
    platform::Signal closed_;
};

}  // namespace inet
