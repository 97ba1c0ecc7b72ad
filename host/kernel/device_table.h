// The process's table of network devices (descriptor -> record), shared by the
// device calls, close and channel write.
#pragma once

#include <memory>
#include <optional>

#include "host/kernel/device.h"
#include "host/kernel/transmit_ring.h"

namespace host::kernel {

struct DeviceSlot {
    DeviceInfo info;
    bool socket = false;  // a SEQPACKET socket to a wire, not a TAP descriptor
    // A TAP descriptor's frames go out through a ring from its first send on.
    std::shared_ptr<TransmitRing> ring;
};

std::optional<DeviceSlot> FindDevice(int fd);


}  // namespace host::kernel
