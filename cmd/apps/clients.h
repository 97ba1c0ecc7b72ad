// The apps protocol's service side: apps with the "apps" permission connect
// on the "clients" channel and are served one request at a time each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cmd/apps/service.h"
#include "manifest/manifest.h"
#include "sdk/apps/apps.h"
#include "sdk/zem/handle.h"

namespace apps {

// The manifest of a connection message, if its app may be served: the
// manifest parses and declares "apps".
std::optional<manifest::Manifest> Admit(std::span<const uint8_t> message);

// Accepts clients on `connections` until reading it fails.
void acceptClients(Service& s, zem::Channel connections);

// Serves one client's channel (taken over) until it fails.
void serve(Service& s, const manifest::Manifest& m, zem::OwnedHandle channel);

// Carries out one request.
Reply handle(Service& s, const manifest::Manifest& m, std::string_view op, std::string_view name, int64_t count);

// The installed apps and those the repository offers on the device's stream.
Reply list(Service& s);

// The reply to a message that is not a request.
inline constexpr std::string_view badRequest = "a bad request";

}  // namespace apps
