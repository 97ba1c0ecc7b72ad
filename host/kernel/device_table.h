// The process's table of network devices (descriptor -> record), shared by the
// device calls, close and channel write.
#pragma once

#include <optional>

#include "host/kernel/device.h"

namespace host::kernel {

struct DeviceSlot {
    DeviceInfo info;
    bool socket = false;  // a SEQPACKET socket to a wire, not a TAP descriptor
};

std::optional<DeviceSlot> FindDevice(int fd);

// Drops fd's record, if any: called before the descriptor is closed or given
// away, so a later descriptor with the same number never inherits it.
void ForgetDevice(int fd);

}  // namespace host::kernel
