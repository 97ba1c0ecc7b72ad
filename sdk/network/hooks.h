// The client library's hooks into the platform's HTTP client: every
// connection it opens is a stream socket of the network service, and every
// host name it looks up is resolved by DNS messages sent with "dns".
#pragma once

#include <string>
#include <vector>

#include "inet/records/addr.h"
#include "platform/result.h"

namespace network {

// Installs both hooks. Programs call it at start; without a connection to
// the network service the hooks fail every request with ErrNotDeclared.
platform::Status InstallHTTPHooks();

// The IPv4 addresses of a host: a dotted address is its own answer; any
// other name is asked of the service's name servers in one DNS query over a
// DNS pseudo-connection (dialDNS).
platform::Result<std::vector<inet::IPAddr>> LookupHost(const std::string& host);

class Conn;
// The same on a given connection.
platform::Result<std::vector<inet::IPAddr>> LookupOn(Conn& service, const std::string& host);

}  // namespace network
