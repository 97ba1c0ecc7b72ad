// Records of the network service's protocol, shared by the service and its
// clients.
#pragma once

#include <string>

namespace network {

// One interface in a status report.
struct Interface {
    std::string Name;
    std::string Kind;   // "wired", "wireless" or "cellular"
    std::string State;  // "configuring", "up" or "off"
    std::string Addr;   // address with prefix length, or empty
    std::string Gateway;
    std::string Network;  // the joined wireless network; never set by this service
    int Signal = -1;      // signal strength, -1 when not known
};

}  // namespace network
