// A DHCP clock that runs a whole number of times faster than real time, so a
// test against a real server sees a two-minute lease renewed in seconds. Only
// the clock changes: the client's own arithmetic stays as it is.
#pragma once

#include "inet/dhcp.h"
#include "platform/wait.h"

namespace interop {

class FastDHCPClock final : public inet::DHCPClock {
public:
    explicit FastDHCPClock(int speed) : speed_(speed) {}

    platform::Time Now() override { return wallStart_ + (platform::MonoNow() - monoStart_) * speed_; }
    int WaitUntil(std::span<const platform::Source> events, platform::Time until) override {
        return platform::WaitAny(events, platform::After((until - Now()) / speed_));
    }

    // A stretch of this clock's time in real time.
    platform::Duration Real(platform::Duration d) const { return d / speed_; }

private:
    const int speed_;
    const platform::MonoTime monoStart_ = platform::MonoNow();
    const platform::Time wallStart_ = platform::Now();
};

}  // namespace interop
