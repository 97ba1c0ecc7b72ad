// A thread that carries frames from one descriptor through an impairer to
// another, until the first descriptor's peer closes or the pump is
// destroyed. What one read brings goes on in one call where the descriptor
// allows it.
#pragma once

#include <span>
#include <thread>

#include "host/kernel/frame_sender.h"
#include "host/wire/impair.h"
#include "platform/fd.h"

namespace host::wire {

class FramePump {
public:
    FramePump(int from, int to, Impairment how);
    ~FramePump();
    FramePump(const FramePump&) = delete;
    FramePump& operator=(const FramePump&) = delete;

private:
    void run();
    void deliver(std::span<const uint8_t> frame);

    int from_, to_;
    platform::Fd stop_;  // an eventfd written once to end the thread
    host::kernel::FrameSender sender_;  // the pump thread's
    Impairer impairer_;
    std::thread thread_;
};

}  // namespace host::wire
