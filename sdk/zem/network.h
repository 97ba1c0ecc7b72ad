// Network devices: Ethernet-framed interfaces, one whole frame per send or
// receive. Only the network service holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace zem {

// Kinds of device, as the kernel reports them.
enum class Kind : uint8_t { Wired = 0, Wireless = 1, Cellular = 2 };

struct NetworkInfo {
    std::array<uint8_t, 6> MAC{};  // hardware address in transmission order
    uint16_t MTU = 0;
    uint8_t Kind = std::to_underlying(Kind::Wired);  // a Kind; other numbers are passed on as they come
};

platform::Result<NetworkInfo> Info(Network dev);

// Sends one complete Ethernet frame.
platform::Status Send(Network dev, std::span<const uint8_t> frame);

// Receives one frame into buf and returns its length; ErrShouldWait when none
// is waiting.
platform::Result<size_t> Recv(Network dev, std::span<uint8_t> buf);

// Like Recv, but waits for a frame.
platform::Result<size_t> RecvWait(Network dev, std::span<uint8_t> buf);

}  // namespace zem
