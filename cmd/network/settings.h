// The service's settings: the packet-filter policy of every interface, the
// interfaces turned off, and the user's remembered answers about apps, kept
// in the settings file below the file service's "/data".
#pragma once

#include <chrono>

#include "cmd/network/service.h"
#include "platform/result.h"
#include "platform/signal.h"
#include "sdk/zem/handle.h"

namespace network::service {

inline constexpr const char* settingsFile = "/data/settings.json";
// How often every interface's blocked sites are resolved again.
inline constexpr platform::Duration siteLearningPeriod = std::chrono::seconds(300);

// Mounts the file service on `files` (taken over), then reads, parses and
// applies the settings file. A failed mount or a file that does not parse is
// reported on standard error and leaves the defaults in force; a missing file
// leaves them silently.
void loadSettings(Service& s, zem::Handle files);

// Makes `st` the current settings and applies them to every interface: its
// policy, off when the interface is named in st.Off (its DHCP client then
// stops), on again otherwise; then asks each interface's learner task to
// resolve its blocked sites. Sends a status report.
void apply(Service& s, Settings st);

// Writes the current settings to the settings file, replacing it as one step
// (the old content or the new, never a part), mode 0600. Fails when the file
// service was never mounted.
platform::Status save(Service& s);

// Asks the interface's learner task for a pass resolving its blocked sites.
void LearnSites(NetworkInterface& i);

// Every `period` until `stop` fires, asks every interface's learner task to
// resolve its blocked sites; the first pass comes one period after the start.
void LearnSitesEvery(Service& s, platform::Duration period, const platform::Signal& stop);

}  // namespace network::service
