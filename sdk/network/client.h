// The process's one connection to the network service: requests go out as
// JSON messages, one reader task hands each reply to the caller waiting for
// its "id". Any number of tasks may call at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/queue.h"
#include "platform/result.h"
#include "platform/task.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/handle.h"

namespace network {

// The process has no channel to the network service: the spawner gives one
// only to apps whose manifest declares the permission "network".
extern const platform::Error ErrNotDeclared;
// The channel to the network service failed: no reply can come any more.
extern const platform::Error ErrServiceGone;  // "network: the connection to the network service ended"

// A reply with the handle that came attached to it (none for most ops).
struct reply {
    Reply r;
    zem::OwnedHandle h;
};

// One connection to the service over a channel it owns.
class conn {
public:
    explicit conn(zem::OwnedHandle ch);
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;
    // Waits for the reader task, which ends once the service's end is gone.
    ~conn();

    // Sends the request with the next "id" and waits for its reply. A reply
    // with "error" fails with an error of exactly that text.
    platform::Result<reply> callHandle(Request req);
    // The same, closing a handle that came with the reply.
    platform::Result<Reply> call(Request req);

private:
    using slot = platform::Queue<reply>;
    void read();

    zem::OwnedHandle ch;
    std::mutex mu;  // guards nextID, waiting and ended
    uint32_t nextID = 0;
    std::unordered_map<uint32_t, std::shared_ptr<slot>> waiting;
    bool ended = false;
    platform::Task reader;  // last: starts once the rest is ready
};

// The process's connection, opened on the first call; null when the
// process has none (and then no reader task runs).
conn* processConn();
// Whether the process has its connection, opening it on the first call.
bool connect();
// A call on the process's connection; ErrNotDeclared without one.
platform::Result<reply> callHandle(Request req);
// The same, closing a handle that came with the reply.
platform::Result<Reply> call(Request req);

// Asks whether this app may use the network ("ask"): no error when allowed.
platform::Status Ask(std::string_view reason);

}  // namespace network
