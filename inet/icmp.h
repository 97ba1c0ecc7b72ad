// ICMP over the interface: answering echo requests, the pings waiting for
// their replies, and error messages about received packets. The messages
// themselves are icmp_message.h's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "inet/records/addr.h"
#include "inet/runtime.h"
#include "inet/token_bucket.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"

namespace inet {

class Interface;

// Error messages sent at most, on average per second and at once: a flood of
// packets that each draw one (UDP to closed ports from ever new sources)
// draws this many.
inline constexpr uint32_t icmpErrorsPerSecond = 100;
inline constexpr uint32_t icmpErrorBurst = 50;

class ICMP {
public:
    ICMP(Interface& iface, const Runtime& runtime) : iface_(iface), runtime_(runtime) {}

    // A message from `src` to the interface address.
    void Input(IPAddr src, std::span<const uint8_t> message);
    // Sends one echo request with `size` data bytes and waits for its reply:
    // the round-trip time, ErrTimeout, or the error of sending.
    platform::Result<std::chrono::nanoseconds> Ping(IPAddr dst, uint16_t id, uint16_t seq, size_t size,
                                                    std::chrono::nanoseconds timeout);
    // Tells `dst` that its IPv4 packet `packet` could not be taken, unless
    // error messages have used their rate.
    void SendError(IPAddr dst, uint8_t type, uint8_t code, std::span<const uint8_t> packet);

private:
    friend struct StackInspector;  // tests count the waiting pings

    Interface& iface_;
    const Runtime& runtime_;
    // Guards the waiting pings alone; no other lock is taken while it is
    // held.
    std::mutex mu_;
    // A slot for the reply's arrival time, by the request's identifier and
    // sequence number.
    std::unordered_map<uint32_t, std::shared_ptr<platform::Queue<platform::Time>>> echo_;
    // Guards the error messages' rate alone.
    std::mutex errorsMu_;
    TokenBucket errors_{icmpErrorsPerSecond, icmpErrorBurst};
};

}  // namespace inet
