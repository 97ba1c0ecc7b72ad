// A network device as the system sees it: one descriptor that carries one
// Ethernet frame per read or write, with its hardware address, MTU and kind.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "host/kernel/device.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace host::wire {

using platform::Fd;

using MacAddress = std::array<uint8_t, 6>;

// What travels with a device: hardware address, MTU and kind.
using DeviceInfo = host::kernel::DeviceInfo;

// The device end handed to the network service, with what travels with it.
struct DeviceEnd {
    Fd FD;
    DeviceInfo Info;
};

// A locally administered, unicast hardware address from the secure random source.
MacAddress RandomMac();
std::string MacText(const MacAddress& mac);

// Two connected SOCK_SEQPACKET descriptors: one frame per message. The send
// buffers are enlarged so that a burst of full-size frames is not dropped at once.
platform::Result<std::array<Fd, 2>> FramePipe();

// Reads one frame; 0 means the peer closed. Retries on EINTR.
platform::Result<size_t> ReadFrame(int fd, std::span<uint8_t> buf);
// Writes one frame without waiting; a full queue drops the frame, as a busy
// network card would. Returns false when the frame was dropped.
bool WriteFrame(int fd, std::span<const uint8_t> frame);

}  // namespace host::wire
