// A small HTTP/1.1 server on a loopback address for tests: each path has a
// handler that writes the whole answer on the connection, which is then
// closed (no keep-alive, so every request is a connection of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"
#include "platform/signal.h"
#include "platform/task.h"

namespace platform::http::testing {

struct ServedRequest {
    std::string Method;
    std::string Target;                         // "/path?query"
    std::map<std::string, std::string> Headers;  // names in lower case
};

class Server {
public:
    // Writes the answer to `conn`; it may block until `stop` fires (the
    // server's end), for answers that never finish.
    using Handler = std::function<void(const ServedRequest& req, int conn, const Signal& stop)>;

    // Listens on `address` ("127.0.0.1"), on a port of the system's choice.
    static Result<std::unique_ptr<Server>> Start(const std::string& address);
    // Fires `stop`, ends every connection and joins its tasks.
    ~Server();

    uint16_t Port() const { return port_; }
    // Answers requests for `path` (the target without its query) with `handler`;
    // other paths get 404.
    void Handle(const std::string& path, Handler handler);
    // The requests served so far, in order.
    std::vector<ServedRequest> Requests() const;
    // Waits until no connection is being served (every one answered and closed).
    void WaitIdle() const;

    // Writes a whole response: status line, the headers, Content-Length and
    // "Connection: close", then the body.
    static void Respond(int conn, const std::string& status, const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body);
    // Writes all of `data`; false when the peer has gone.
    static bool WriteAll(int conn, const void* data, size_t size);

private:
    Server() = default;
    void acceptLoop();
    void serve(Fd conn);

    Fd listener_;
    uint16_t port_ = 0;
    Signal stop_;
    mutable std::mutex mu_;
    mutable std::condition_variable idle_;  // notified when open_ becomes empty
    std::map<std::string, Handler> handlers_;
    std::vector<ServedRequest> requests_;
    std::vector<int> open_;  // connections being served, shut down at the end
    std::vector<Task> connections_;
    Task acceptor_;
};

}  // namespace platform::http::testing
