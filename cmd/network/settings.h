// The service's settings: the packet-filter policy of every interface, the
// interfaces turned off, and the user's remembered answers about apps.
#pragma once

#include "cmd/network/service.h"
#include "platform/result.h"

namespace network::service {

// Makes `st` the current settings and applies them to every interface: its
// policy, off when the interface is named in st.Off (its DHCP client then
// stops), on again otherwise. Sends a status report.
void apply(service& s, Settings st);

// Writes the current settings to the settings file.
platform::Status save(service& s);

}  // namespace network::service
