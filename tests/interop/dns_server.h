// dnsmasq as the name server of a test's network namespace, DNS only: it
// answers from its own records (--address, --host-record, --cname), says
// "no such host" for every other name of its local domains, and forwards
// nothing. Started as a daemon, which returns once it serves (or with the
// reason it cannot), and ended with the test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/testing/netns.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace interop {

class DNSServer {
public:
    // Serves port 53 on the namespace's interface `ifname`; `records` are
    // dnsmasq options such as "--address=/site.zem.test/10.77.0.50" or
    // "--local=/zem.test/".
    static platform::Result<std::unique_ptr<DNSServer>> Start(const host::testing::Netns& ns,
                                                              const std::string& ifname,
                                                              const std::vector<std::string>& records);
    // Ends it: SIGTERM, then SIGKILL when it has not ended within 5 seconds.
    ~DNSServer();
    DNSServer(const DNSServer&) = delete;
    DNSServer& operator=(const DNSServer&) = delete;

    // What it logged so far, for failure messages.
    std::string Log() const;
    // Waits until its log matches `pattern` (a regular expression), woken by
    // each write to the log; false when `within` passes first.
    bool WaitForLog(const std::string& pattern, std::chrono::milliseconds within) const;

private:
    DNSServer() = default;
    int pid_ = -1;
    platform::Fd pidfd_;
    std::string dir_;
};

}  // namespace interop
