// The process's table of network devices (descriptor -> record), shared by the
// device calls, close and channel write.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "host/kernel/device.h"
#include "host/kernel/frame_batch.h"
#include "host/kernel/tap_offload.h"
#include "host/kernel/transmit_ring.h"

namespace host::kernel {

// What one read of a TAP descriptor with offloads gave, handed out a frame
// at a time before the descriptor is read again.
struct ReceivedFrames {
    std::mutex mu;
    FrameCutter cutter;
};

// Frames a socket device's read took at once (a wire behind a SEQPACKET
// socket: the user-mode network, a cable), handed out one a call before
// the socket is read again.
struct QueuedFrames {
    std::mutex mu;
    FrameBatch batch{16};
    size_t next = 0, count = 0;
    bool closed = false;  // the wire went away after the frames queued
};

struct DeviceSlot {
    DeviceInfo info;
    bool socket = false;  // a SEQPACKET socket to a wire, not a TAP descriptor
    // A TAP descriptor's frames go out through a ring from its first send on.
    std::shared_ptr<TransmitRing> ring;
    // Set for a TAP descriptor opened with offloads (IFF_VNET_HDR).
    std::shared_ptr<ReceivedFrames> received;
    // Set for a socket device.
    std::shared_ptr<QueuedFrames> queued;
};

std::optional<DeviceSlot> FindDevice(int fd);


}  // namespace host::kernel
