// The replies on their way to one client. A reply that finds the client's
// channel full is not dropped: it waits here, in order, while one task waits
// for room and writes the queue out. The bytes waiting are bounded: past the
// bound the client's request loop stops taking requests until the client
// reads (its own writes then find the channel full, an error it sees at
// once). So a client that never reads costs one waiting task and at most the
// bound in memory, and no other client and no task of the service waits for
// it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "sdk/zem/handle.h"

namespace network::service {

class Outbox {
public:
    // Room for the replies of a few thousand requests a client sent before
    // reading any: no client that reads its replies ever comes near it.
    static constexpr size_t defaultBound = size_t(1) << 20;

    explicit Outbox(zem::Channel ch, size_t bound = defaultBound) : ch_(ch), bound_(bound) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Sends a reply with the handle attached, when there is one. Queued
    // behind the replies still waiting; the first task to queue onto an
    // empty outbox writes the queue out, waiting for room as long as the
    // client is there, and the others return at once. Once the client is
    // gone, replies are dropped and their handles closed, which tells a
    // socket's task that nobody is there.
    void Send(std::string text, zem::OwnedHandle h = {});

    // Waits while the replies waiting hold more than the bound and the
    // client is still there.
    void WaitForRoom();

private:
    struct Entry {
        std::string Text;
        zem::OwnedHandle H;
    };
    // Writes the queue out; `mu_` held through `lock` on entry and exit.
    void writeOut(std::unique_lock<std::mutex>& lock);

    const zem::Channel ch_;
    const size_t bound_;
    std::mutex mu_;  // guards everything below; never held while writing
    std::condition_variable room_;
    std::deque<Entry> waiting_;
    size_t bytes_ = 0;      // text bytes of the queued replies and the one being written
    bool writing_ = false;  // a task is writing the queue out
    bool gone_ = false;     // a write failed: the client cannot be reached
};

}  // namespace network::service
