// Interface configuration: every interface that is not turned off gets its
// address by DHCP. Each (re)start runs a new DHCP client with a new stop
// signal; the client's leases keep the interface's status record and the log
// up to date, and each change is reported to the compositor.
#pragma once

#include <memory>
#include <string>

#include "cmd/network/service.h"
#include "inet/dhcp.h"
#include "platform/signal.h"

namespace network::service {

// Starts the interface's address configuration: a new stop signal, the state
// "configuring", and a task running the DHCP client. A client still running
// from an earlier start is stopped first: one stack never runs two.
void start(Service& s, NetworkInterface& i);

// Runs the DHCP client for the interface until `stop` fires; the task that
// `start` starts runs this.
void configure(Service& s, NetworkInterface& i, std::shared_ptr<platform::Signal> stop);

// What the DHCP client reports: a new or renewed lease, or the empty lease
// when it was lost. Calls after `stop` fired change nothing.
void LeaseChanged(Service& s, NetworkInterface& i, const platform::Signal& stop, const inet::Lease& lease);

// The log line for a lease of the named interface, with its expiry in local
// time and its day when that is not the day of `now` ("network: eth0:
// 10.0.2.15/24, gateway 10.0.2.2, DNS [10.0.2.3], until 14:05 tomorrow"), or
// "network: eth0: lease lost" for the empty lease.
std::string LeaseLine(const std::string& name, const inet::Lease& lease, platform::Time now);

}  // namespace network::service
