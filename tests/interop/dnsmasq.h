// dnsmasq as the DHCP server of a test's network namespace: started in the
// foreground on one interface, with its lease file, pid file and log in a
// folder of its own, and ended with the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "host/testing/netns.h"
#include "platform/result.h"

namespace interop {

inline constexpr const char* dnsmasqProgram = "/usr/sbin/dnsmasq";

class Dnsmasq {
public:
    // Serves `range` ("first,last,mask,lease time", dnsmasq's --dhcp-range)
    // on the namespace's interface `ifname`; it offers itself as router and
    // name server. Fails when it cannot be started.
    static platform::Result<std::unique_ptr<Dnsmasq>> Start(const host::testing::Netns& ns,
                                                            const std::string& ifname, const std::string& range);
    // Ends it: SIGTERM, then SIGKILL when it has not ended within 5 seconds.
    ~Dnsmasq();

    // What it logged so far, for failure messages.
    std::string Log() const;

private:
    Dnsmasq() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string dir_;
};

}  // namespace interop
