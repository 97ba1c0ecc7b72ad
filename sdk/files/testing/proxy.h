// A proxy for tests that sits on the channel between a client and the file
// service: it records every request, can change a reply before the client
// sees it, and can act when a request passes (kill the client, hold the
// request back).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/task.h"
#include "sdk/files/protocol.h"
#include "sdk/zem/handle.h"

namespace files::testing {

// A request as the proxy saw it (owning copies of the paths and data).
struct Seen {
    uint32_t Op = 0;
    uint32_t Handle = 0;
    uint32_t Flags = 0;
    int64_t Offset = 0;
    uint32_t Count = 0;
    std::string Path;
    std::string Path2;
    std::vector<uint8_t> Data;
};

class Proxy {
public:
    // What to do with a request: pass it on, or drop it (the client then
    // gets no reply; for a client that is being killed).
    enum class Action { Forward, Drop };
    using OnRequest = std::function<Action(const Seen&)>;
    // Changes the reply message (bytes as sent by the service) in place. An
    // emptied reply ends the proxy, as if the service had gone away.
    using Rewrite = std::function<void(const Seen&, std::vector<uint8_t>& reply)>;

    // Serves the client end it hands out (Client()) and talks to the service
    // on `service`. Ends when the client's end closes, and closes `service`.
    explicit Proxy(zem::OwnedHandle service, OnRequest onRequest = {}, Rewrite rewrite = {});
    ~Proxy();  // waits for the client's end to close

    // The end to give the client (once).
    zem::OwnedHandle Client();

    void SetRewrite(Rewrite rewrite);
    std::vector<Seen> Requests() const;
    void ClearRequests();

private:
    void run(zem::OwnedHandle client, zem::OwnedHandle service);

    zem::OwnedHandle clientEnd_;
    OnRequest onRequest_;
    mutable std::mutex mu_;
    Rewrite rewrite_;          // guarded by mu_
    std::vector<Seen> seen_;   // guarded by mu_
    platform::Task task_;
};

}  // namespace files::testing
