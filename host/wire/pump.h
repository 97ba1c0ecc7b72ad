// A thread that carries frames from one descriptor through an impairer to a
// sink, until the descriptor's peer closes or the pump is destroyed.
#pragma once

#include <thread>

#include "platform/fd.h"
#include "host/wire/impair.h"

namespace host::wire {

class FramePump {
public:
    FramePump(int from, Impairment how, Impairer::Sink sink);
    ~FramePump();
    FramePump(const FramePump&) = delete;
    FramePump& operator=(const FramePump&) = delete;

private:
    void run();

    int from_;
    platform::Fd stop_;  // an eventfd written once to end the thread
    Impairer impairer_;
    std::thread thread_;
};

}  // namespace host::wire
