// A workaround for libcurl before 8.0, which connects every socket it is
// given even when its socket-option callback says the socket is connected.
//
// The opener's stream cannot be connected twice, so curl gets a fresh Unix
// socket instead, and the address of a one-off listener to connect it to; a
// relay task accepts curl's connection and copies bytes between it and the
// opener's stream, both ways, until either end closes.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"
#include "platform/task.h"

namespace platform::http::detail {

// Whether this libcurl honours CURL_SOCKOPT_ALREADY_CONNECTED.
bool CurlTakesConnectedSockets();

// The relays of one request; all end (their sockets shut down, their tasks
// joined) when it is destroyed, which must be after curl has closed its sockets.
class Relays {
public:
    Relays();
    Relays(const Relays&) = delete;
    Relays& operator=(const Relays&) = delete;
    ~Relays();

    // Starts a relay for `stream` and returns the socket for curl, with
    // `address` changed to the listener's.
    Result<Fd> Start(Fd stream, curl_sockaddr* address);

private:
    struct Relay;
    std::mutex mu_;
    bool ending_ = false;  // guarded by mu_
    std::vector<std::unique_ptr<Relay>> relays_;
};

}  // namespace platform::http::detail
