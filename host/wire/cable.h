// A cable joining two network devices, each direction impaired on its own.
#pragma once

#include <memory>

#include "host/wire/device.h"
#include "host/wire/pump.h"

namespace host::wire {

class Cable {
public:
    // Device ends a and b get random hardware addresses unless given.
    static platform::Result<std::unique_ptr<Cable>> New(Impairment aToB = {}, Impairment bToA = {});

    // The two device ends; each is taken once and handed to a stack.
    DeviceEnd TakeA() { return std::move(a_); }
    DeviceEnd TakeB() { return std::move(b_); }

private:
    Cable() = default;
    Fd innerA_, innerB_;  // the cable's own ends of the two frame pipes
    DeviceEnd a_, b_;
    std::unique_ptr<FramePump> aToB_, bToA_;
};

}  // namespace host::wire
