// The stack's DHCP client loop on a task of its own, for a test against a
// real or scripted server: every lease it reports is queued for the test.
#pragma once

#include <optional>

#include "inet/dhcp.h"
#include "inet/inet.h"
#include "platform/queue.h"
#include "platform/signal.h"
#include "platform/task.h"

namespace interop {

class DHCPClientLoop {
public:
    explicit DHCPClientLoop(inet::Stack& s)
        : task_([this, &s] { s.RunDHCP(stop_, [this](const inet::Lease& l) { leases_.TryPush(l); }); }) {}
    ~DHCPClientLoop() {
        stop_.Fire();
        task_.Join();
    }
    DHCPClientLoop(const DHCPClientLoop&) = delete;
    DHCPClientLoop& operator=(const DHCPClientLoop&) = delete;

    // The next lease reported, waiting up to `timeout` of real time.
    std::optional<inet::Lease> Next(platform::Duration timeout) {
        auto l = leases_.PopFor(timeout);
        if (!l) return std::nullopt;
        return *l;
    }

private:
    platform::Signal stop_;
    platform::Queue<inet::Lease> leases_{64};
    platform::Task task_;  // last: it uses the members above
};

}  // namespace interop
