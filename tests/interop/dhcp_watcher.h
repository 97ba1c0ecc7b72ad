// Listens on the DHCP server port inside a network namespace and records
// every client message that arrives, with its time: what a client sends when
// no server answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"

namespace interop {

struct SeenDHCP {
    platform::MonoTime At;
    uint32_t XID = 0;
    uint8_t Type = 0;  // option 53, 0 when missing
};

class DHCPWatcher {
public:
    // Bound to port 67 of the namespace `netns` when this returns.
    static platform::Result<std::unique_ptr<DHCPWatcher>> Start(const std::string& netns);
    ~DHCPWatcher();

    // The next message, waiting up to `timeout` for it.
    std::optional<SeenDHCP> Next(platform::Duration timeout) {
        auto m = seen_.PopFor(timeout);
        if (!m) return std::nullopt;
        return *m;
    }

private:
    DHCPWatcher() = default;
    void listen();

    platform::Fd socket_, stop_;
    platform::Queue<SeenDHCP> seen_{1024};
    std::thread thread_;
};

}  // namespace interop
