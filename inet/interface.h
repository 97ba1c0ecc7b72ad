// The interface of one network device: Ethernet framing, the address
// configuration, address resolution with the neighbour table and the packets
// waiting in it (interface_arp.cpp), and IPv4 routing and input
// (interface_ip4.cpp), with the packet filter that every frame and packet in
// and out passes. Input hands the packets addressed to it to the protocols
// above (ICMP, UDP, TCP), which send through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "inet/arp.h"
#include "inet/arp_table.h"
#include "inet/filter.h"
#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"
#include "inet/runtime.h"
#include "inet/shared_bytes.h"
#include "platform/result.h"

namespace inet {

// The network device under a stack.
class Device {
public:
    virtual ~Device() = default;
    // The device's own address; read once when the stack is made.
    virtual HardwareAddr MAC() const = 0;
    // The largest IPv4 packet the device carries, IPv4 header included and
    // Ethernet header excluded. Asked at every use, never cached.
    virtual int MTU() const = 0;
    // Transmits one complete Ethernet II frame unchanged. The buffer is the
    // device's to keep. Called from many tasks at once, never with a stack
    // lock held.
    virtual platform::Status Send(std::vector<uint8_t> frame) = 0;
};

// The interface's address configuration, a plain value.
struct Config {
    // The interface address with its prefix length, or unset.
    std::optional<Prefix> Addr;
    // The default router, or unset.
    std::optional<IPAddr> Gateway;
    // Name servers in order of preference.
    std::vector<IPAddr> DNS;

    bool operator==(const Config&) const = default;
};

// Room in front of a transport segment built in its frame: the Ethernet and
// IPv4 headers.
inline constexpr size_t ipFrameRoom = 14 + 20;

class ICMP;
class UDP;
class TCP;

// ErrNotAHost, naming the address, unless a packet may go to `dst`: a
// loopback address (127/8), 0/8, multicast or reserved addresses never leave
// the stack (the limited broadcast 255.255.255.255 does). A redirect to
// 127.0.0.1 would otherwise go out through the gateway.
platform::Status CheckDestination(IPAddr dst);

class Interface {
public:
    // `isConnection` is the filter's question to TCP.
    Interface(std::shared_ptr<Device> dev, const Runtime& runtime, ConnectionCheck isConnection);
    // The protocols input hands packets to; set once, before the first frame.
    void Carry(ICMP& icmp, UDP& udp, TCP& tcp);

    HardwareAddr MAC() const { return mac_; }
    // The filter every frame and packet of the interface passes.
    Filter& PacketFilter() { return filter_; }
    const Filter& PacketFilter() const { return filter_; }
    // The device's MTU now.
    int MTU() const { return dev_->MTU(); }
    inet::Config Config() const;
    // Replaces the configuration; the neighbour table stays as it is.
    void SetConfig(inet::Config c);
    // The interface address, or none yet.
    std::optional<IPAddr> Address() const;

    // Processes one received Ethernet frame; bad frames are dropped
    // silently; parts of the frame may be kept after it returns. Only one
    // task calls it: the receive task.
    void Input(const SharedBytes& frame);
    // Packets sent from Input (answers) that were dropped because too many
    // of their next hops were being resolved at once.
    uint64_t InputDropped() const { return inputDropped_.load(std::memory_order_relaxed); }

    // Sends an IPv4 packet from `src` (the interface address when none) to
    // `dst` through the next hop: ErrBlocked when the filter refuses it,
    // ErrDisabled while the interface is off, ErrNoAddress, ErrTooBig,
    // ErrUnreachable.
    // Every send fails at once with ErrNotAHost to an address no host on a
    // network can have (IsHostAddress), the limited broadcast apart.
    platform::Status SendIP(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload);
    platform::Status SendIPFrom(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                std::span<const uint8_t> payload);
    // SendIPFrom with the payload given in parts, which are laid one after
    // the other into the frame; the first part holds the transport header.
    platform::Status SendIPParts(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                 std::span<const std::span<const uint8_t>> parts);
    // SendIPFrom for a payload the caller built in place: `frame` begins
    // with room for the Ethernet and IPv4 headers (ipFrameRoom bytes), which
    // this fills in.
    platform::Status SendIPFrame(std::optional<IPAddr> src, IPAddr dst, uint8_t proto, std::vector<uint8_t> frame);

private:
    friend struct StackInspector;  // tests look at the tables and send frames of their own

    // Sends one Ethernet frame with the payload.
    platform::Status sendFrame(const HardwareAddr& dst, uint16_t type, std::span<const uint8_t> payload);
    // Sends a frame the caller built in full with room for the Ethernet
    // header in its first 14 bytes, which this fills in.
    platform::Status transmit(const HardwareAddr& dst, uint16_t type, std::vector<uint8_t> frame);

    // Address resolution (interface_arp.cpp).
    void arpInput(std::span<const uint8_t> packet);
    platform::Status sendARP(uint16_t op, const HardwareAddr& targetMAC, IPAddr targetIP);
    // The hardware address of a neighbour, resolved now when not known: the
    // calling task waits for the answer.
    platform::Result<HardwareAddr> resolve(IPAddr a, int tries = arpTries);
    // Sends an IPv4 frame to the next hop `hop` once its hardware address is
    // known. Other tasks resolve it first as resolve does; the receive task
    // never waits: its frame waits in the neighbour's entry while a task of
    // its own resolves the address.
    platform::Status sendResolved(IPAddr hop, std::vector<uint8_t> frame);
    // The task started by sendResolved: resolves `hop`, then sends the
    // frames still waiting for it or drops them.
    void resolveHeld(IPAddr hop);
    // How long a learned address stays valid now.
    platform::Duration arpLifetimeNow() const;
    // Whether the calling task is inside this interface's Input.
    bool onInputTask() const;

    // IPv4 input (interface_ip4.cpp).
    void ipInput(const SharedBytes& packet);

    const std::shared_ptr<Device> dev_;
    const HardwareAddr mac_;
    const Runtime& runtime_;
    // Its state under a lock of its own.
    Filter filter_;
    ICMP* icmp_ = nullptr;
    UDP* udp_ = nullptr;
    TCP* tcp_ = nullptr;

    // Guards every field below it up to `ipID_`. Held only for short
    // bookkeeping: never while sending a frame or waiting, and no other lock
    // is taken while it is held. A TCP connection's lock may be held when
    // it is taken.
    mutable std::mutex mu_;
    inet::Config cfg_;
    ARPTable arp_;
    // Resolutions running for packets sent from input (at most
    // arpInputResolutions).
    int inputResolutions_ = 0;
    uint16_t ipID_ = 0;  // identification of the last IPv4 packet sent

    std::atomic<uint64_t> inputDropped_{0};
    // Tests may shorten the life of learned addresses (0: arpLifetime).
    std::atomic<int64_t> arpLifetimeNanos_{0};
};

}  // namespace inet
