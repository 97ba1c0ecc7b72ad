// Fetching a page: the permission first, then one GET through the process's
// HTTP client, read up to the body limit and reduced to a Document by its
// media type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/web/address.h"
#include "cmd/web/document.h"
#include "platform/http/client.h"
#include "platform/result.h"

namespace web {

// At most this much of a body is read; the rest is left unread.
inline constexpr uint64_t bodyLimitBytes = 8 << 20;
// For a whole request: connecting, redirects and the body together.
inline constexpr auto fetchTimeLimit = std::chrono::seconds(30);
inline constexpr std::string_view defaultUserAgent = "Zem-Web/0.1";

// Asks the user whether the app may use the network, giving `reason`: no
// error when allowed.
using AskNetwork = std::function<platform::Status(std::string_view reason)>;

// The one HTTP client of the process: the time limit and the user agent set.
platform::Result<std::unique_ptr<platform::http::Client>> NewClient(std::string extraRoots = {});

// A byte count as people read it: "512 bytes", "3 KB", "1.5 MB".
std::string size(uint64_t n);

// The media type of a Content-Type value: lower case, without parameters;
// empty when there is none or it cannot be parsed.
std::string MediaType(const std::string* contentType);

// The document for a body of `type`.
Document DocumentFor(std::string_view type, std::string_view body);

struct Fetched {
    web::Document Document;
    std::string Info;  // the status line: "host · 200 OK · 1.5 MB · encrypted · 0.3 s"
};

// Fetches `address`. The error's message is the text shown to the user.
platform::Result<Fetched> fetch(const platform::http::Client& client, const AskNetwork& ask, const Address& address);

}  // namespace web
