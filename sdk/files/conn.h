// The connection to the file service: one channel, one lock, one reply buffer.
//
// All file traffic of a process goes through one connection, one request and
// its reply at a time: the lock is held from writing the request until the
// reply has been decoded and copied out of the reply buffer, so every reply
// belongs to the request just sent and the buffer is reused without copies
// of it escaping.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/result.h"
#include "sdk/files/protocol.h"
#include "sdk/zem/handle.h"

namespace files {

// What one round trip gave.
struct Answer {
    // The decoded reply, also when its status is an error; empty after a
    // transport failure. Its Data is left empty: that view pointed into the
    // reply buffer, and the bytes are in `data` (Call) or the caller's buffer
    // (CallInto).
    files::Reply Reply;
    std::vector<uint8_t> Data;
    // How many bytes of Data the reply carried.
    size_t DataSize = 0;
    // No error, the error of the reply's status, or EIO for a transport
    // failure (the request could not be written, no reply could be read, or
    // the reply was malformed).
    platform::Status Err;
};

class Conn {
public:
    // Takes over the channel; the reply buffer is allocated here, once.
    explicit Conn(zem::OwnedHandle channel);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One round trip; the reply's Data is copied into answer.data.
    Answer Call(const Request& req);
    // One round trip; the reply's Data is copied straight into `into` (at most
    // into.size() bytes; answer.DataSize tells how many it carried), which
    // spares a read its second copy.
    Answer CallInto(const Request& req, std::span<uint8_t> into);

private:
    // Sends req and reads its reply into buf_, with mu_ held; on success
    // `reply` views buf_.
    platform::Status roundTrip(const Request& req, Reply& reply);
    platform::Status send(const Request& req);
    platform::Status receive(Reply& reply);

    std::mutex mu_;
    zem::OwnedHandle ch_;
    std::unique_ptr<uint8_t[]> buf_;  // maxReply bytes; guarded by mu_
    std::vector<uint8_t> out_;        // the encoded request; guarded by mu_
    // Set once a reply may have gone missing: from then on a reply could be
    // taken for the answer to a later request, so every call fails instead.
    bool broken_ = false;  // guarded by mu_
};

}  // namespace files
