// A TAP device: the Linux kernel is the peer of the stack.
#pragma once

#include <memory>
#include <string>

#include "host/wire/device.h"
#include "host/wire/pump.h"

namespace host::wire {

class TapWire {
public:
    // Opens (creating when needed) the TAP interface `name`. Unimpaired, the
    // TAP descriptor itself is the device: no extra hop on the frame path.
    static platform::Result<std::unique_ptr<TapWire>> Open(const std::string& name, Impairment how = {});

    DeviceEnd Take() { return std::move(device_); }
    const std::string& Name() const { return name_; }

private:
    TapWire() = default;
    std::string name_;
    Fd tap_, inner_;  // used only when frames pass through impairers
    DeviceEnd device_;
    std::unique_ptr<FramePump> toLinux_, fromLinux_;
};

}  // namespace host::wire
