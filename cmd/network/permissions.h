// App permissions: whether an app may use the network, decided per request.
// System services pass at once; other apps need the permission "network" in
// their manifest and the user's answer, asked once through the compositor
// and remembered in the settings.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/network/service.h"
#include "manifest/manifest.h"

namespace network::service {

// Whether the app may use the network. Without a remembered answer the user
// is asked (the reason shown beside the app's title) and the answer kept;
// concurrent requests of one app wait for that one question. Without a
// status channel apps that declare "network" are allowed. Once the
// compositor can no longer answer (its channel failed), a question not yet
// answered is a refusal that is not remembered.
bool allowed(Service& s, const manifest::Manifest& m, std::string_view reason);

// The app's gate lock, made on first use and kept for the life of the service.
std::shared_ptr<std::mutex> gate(Service& s, const std::string& app);

// Reads the user's answers from the status channel and wakes the questions
// they answer, until the channel fails; then refuses every question still
// waiting.
void answers(Service& s);

}  // namespace network::service
