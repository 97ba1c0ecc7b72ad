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
struct ReplyWithHandle {
    Reply R;
    zem::OwnedHandle H;
};

// One connection to the service over a channel it owns.
class Conn {
public:
    explicit Conn(zem::OwnedHandle ch);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Waits for the reader task, which ends once the service's end is gone.
    ~Conn();

    // Sends the request with the next "id" and waits for its reply. A reply
    // with "error" fails with an error of exactly that text.
    platform::Result<ReplyWithHandle> callHandle(Request req);
    // The same, closing a handle that came with the reply.
    platform::Result<Reply> call(Request req);

private:
    using Slot = platform::Queue<ReplyWithHandle>;
    void read();

    zem::OwnedHandle ch_;
    std::mutex mu_;  // guards nextID_, waiting_ and ended_
    uint32_t nextID_ = 0;
    std::unordered_map<uint32_t, std::shared_ptr<Slot>> waiting_;
    bool ended_ = false;
    platform::Task reader_;  // last: starts once the rest is ready
};

// The process's connection, opened on the first call; null when the
// process has none (and then no reader task runs).
Conn* ProcessConn();
// Whether the process has its connection, opening it on the first call.
bool connect();
// A call on the process's connection; ErrNotDeclared without one.
platform::Result<ReplyWithHandle> callHandle(Request req);
// The same, closing a handle that came with the reply.
platform::Result<Reply> call(Request req);

// Asks whether this app may use the network ("ask"): no error when allowed.
platform::Status Ask(std::string_view reason);

}  // namespace network
