// The connection loop: clients arrive on the connections channel, each as one
// message holding the client's app manifest and one attached channel.
#pragma once

#include "cmd/network/service.h"

namespace network::service {

// Runs until the connections channel fails; returns that failure.
platform::Error acceptClients(Service& s, zem::Channel connections);

}  // namespace network::service
