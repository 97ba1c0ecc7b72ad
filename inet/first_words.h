// The names a TCP connection's first bytes carry: the server name of a TLS
// ClientHello and the Host header of an HTTP/1.x request. Both readers take
// any bytes, including truncated and hostile ones, and give empty text
// whenever a field runs past what is there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace inet {

// The first host name of the server-name extension of a TLS ClientHello
// record, or empty text.
std::string serverName(std::span<const uint8_t> bytes);

// The host of an HTTP/1.0 or HTTP/1.1 request's Host header (without a
// port), or empty text. Looks at no more than the first 4,096 bytes.
std::string httpHost(std::span<const uint8_t> bytes);

// Host and port around the last ":" when the host holds no other ":";
// otherwise the error "no port".
platform::Result<std::pair<std::string_view, std::string_view>> netSplitHostPort(std::string_view text);

extern const platform::Error errNoPort;  // "no port"

}  // namespace inet
