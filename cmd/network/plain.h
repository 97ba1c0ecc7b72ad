// Errors as the short texts clients read in replies and on socket channels.
#pragma once

#include <string>

#include "platform/error.h"

namespace network::service {

// The reply text of an error: a fixed text for the stack's errors that
// clients recognise (the client library turns some back into error kinds),
// the error's own message for any other.
std::string plain(const platform::Error& err);

}  // namespace network::service
