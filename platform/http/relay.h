// Joins a stream from the opener hooks to the socket libcurl uses.
//
// A stream object (the SDK's socket adapter) has no descriptor for curl, and
// libcurl before 8.0 connects every socket it is given, even one its
// socket-option callback calls connected, so a connected descriptor cannot be
// handed over either. Either way curl gets a fresh Unix socket and the address
// of a one-off listener to connect it to; a relay accepts curl's connection
// and copies bytes between it and the stream, both ways, until either ends.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fd.h"
#include "platform/http/hooks.h"
#include "platform/result.h"
#include "platform/task.h"

namespace platform::http::detail {

// Whether this libcurl honours CURL_SOCKOPT_ALREADY_CONNECTED.
bool CurlTakesConnectedSockets();

// A Stream over a connected descriptor (made blocking: the relay's copies
// wait in reads and writes).
Result<std::unique_ptr<Stream>> StreamOverFd(Fd fd);

// The relays of one request; all end (their sockets shut down, their streams
// closed, their tasks joined) when it is destroyed, which must be after curl
// has closed its sockets.
class Relays {
public:
    Relays();
    Relays(const Relays&) = delete;
    Relays& operator=(const Relays&) = delete;
    ~Relays();

    // Starts a relay for `stream` and returns the socket for curl, with
    // `address` changed to the listener's.
    Result<Fd> Start(std::unique_ptr<Stream> stream, curl_sockaddr* address);

    // The first failure of a stream since the last ForgetFailure (a read or
    // write the stream refused, not its end): why curl's connection broke.
    std::optional<Error> Failure();
    void ForgetFailure();

private:
    struct Relay;
    void noteFailure(const Error& e);

    std::mutex mu_;
    bool ending_ = false;  // guarded by mu_
    std::optional<Error> failure_;  // guarded by mu_
    std::vector<std::unique_ptr<Relay>> relays_;
};

}  // namespace platform::http::detail
