// The process's table of network devices (descriptor -> record), shared by the
// device calls, close and channel write.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "host/kernel/device.h"
#include "host/kernel/frame_batch.h"
#include "host/kernel/frame_sender.h"
#include "host/kernel/tap_offload.h"
#include "host/kernel/transmit_ring.h"

namespace host::kernel {

// What one read of a TAP descriptor with offloads gave, handed out a frame
// at a time before the descriptor is read again.
struct ReceivedFrames {
    std::mutex Mu;
    FrameCutter Cutter;
};

// Frames a socket device's read took at once (a wire behind a SEQPACKET
// socket: the user-mode network, a cable), handed out one a call before
// the socket is read again.
struct QueuedFrames {
    std::mutex Mu;
    FrameBatch Batch{16};
    size_t Next = 0, Count = 0;
    bool Closed = false;  // the wire went away after the frames queued
};

// Frames sent on a socket device while its receive task hands out the
// frames of one read: its answers, and whatever other tasks send meanwhile
// (so that the frames keep their order). They go to the wire together, in
// one call, when the task reads the device again or waits, and the wire's
// end is woken once for them.
struct HeldFrames {
    explicit HeldFrames(int fd) : Sender(fd) {}
    std::mutex Mu;
    FrameSender Sender;
    bool Holding = false;
    bool Forgotten = false;  // the descriptor is closed or given away: nothing more is sent
};

struct DeviceSlot {
    DeviceInfo Info;
    bool Socket = false;  // a SEQPACKET socket to a wire, not a TAP descriptor
    // A TAP descriptor's frames go out through a ring from its first send on.
    std::shared_ptr<TransmitRing> Ring;
    // Set for a TAP descriptor opened with offloads (IFF_VNET_HDR).
    std::shared_ptr<ReceivedFrames> Received;
    // Set for a socket device.
    std::shared_ptr<QueuedFrames> Queued;
    std::shared_ptr<HeldFrames> Outgoing;
};

std::optional<DeviceSlot> FindDevice(int fd);


}  // namespace host::kernel
