// What one app's sockets may hold in the service: a number of sockets, and
// the buffer space they reserve. A socket reserves, when it opens, the most
// its buffers in the service may come to (the stack's buffers of its
// connection or endpoint and its tasks' own), so that an app that opens
// sockets and never reads them holds a bounded amount of the service's
// memory however fast its peers send. Every connection of an app (by its
// manifest's name) draws on the same allowance. An app's name is its own to
// choose (a program attached from outside declares it), so every app's
// allowance draws in turn on the whole service's, which no number of apps
// can pass.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/error.h"
#include "platform/result.h"

namespace network::service {

// Sockets (streams, listeners and datagram sockets) one app may have open.
inline constexpr size_t appSockets = 256;
// Buffer space one app's sockets may reserve together: room for a couple of
// hundred busy TCP streams.
inline constexpr size_t appBufferBytes = size_t(128) << 20;

// Sockets and buffer space of every app together: a few apps at their own
// bounds, within the memory and tasks the service can afford.
inline constexpr size_t serviceSockets = 1024;
inline constexpr size_t serviceBufferBytes = size_t(256) << 20;

extern const platform::Error ErrTooManySockets;   // "network: too many sockets open for this app"
extern const platform::Error ErrTooMuchBuffered;  // "network: this app's sockets hold too many buffered bytes"
// The same bounds of the whole service.
extern const platform::Error ErrServiceTooManySockets;   // "network: too many sockets open in the network service"
extern const platform::Error ErrServiceTooMuchBuffered;  // "network: the network service's sockets hold too many buffered bytes"

class Allowance : public std::enable_shared_from_this<Allowance> {
public:
    // One socket's part of the allowance, given back when it is dropped.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : from_(std::move(other.from_)), bytes_(other.bytes_) {}
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { giveBack(); }

    private:
        friend class Allowance;
        Share(std::shared_ptr<Allowance> from, size_t bytes) : from_(std::move(from)), bytes_(bytes) {}
        void giveBack();
        std::shared_ptr<Allowance> from_;
        size_t bytes_ = 0;
    };

    // Made through New only: shares keep their allowance alive. An app's
    // allowance draws on `whole` too, when given.
    static std::shared_ptr<Allowance> New(size_t sockets = appSockets, size_t bytes = appBufferBytes,
                                          std::shared_ptr<Allowance> whole = nullptr);
    // The whole service's allowance, whose refusals say so.
    static std::shared_ptr<Allowance> NewWhole(size_t sockets = serviceSockets, size_t bytes = serviceBufferBytes);

    // One more socket reserving `bytes`: ErrTooManySockets or
    // ErrTooMuchBuffered when it would go past a bound of its own, the
    // service's errors past a bound of the whole.
    platform::Result<Share> Take(size_t bytes);

private:
    Allowance(size_t sockets, size_t bytes, std::shared_ptr<Allowance> whole, bool isWhole)
        : maxSockets_(sockets), maxBytes_(bytes), whole_(std::move(whole)), isWhole_(isWhole) {}
    // Takes from this allowance alone.
    platform::Status takeOwn(size_t bytes);
    void giveBack(size_t bytes);
    void giveBackOwn(size_t bytes);

    const size_t maxSockets_, maxBytes_;
    const std::shared_ptr<Allowance> whole_;
    const bool isWhole_;
    std::mutex mu_;  // guards the counts
    size_t sockets_ = 0, bytes_ = 0;
};

// What a TCP stream and a UDP socket reserve. A listener reserves no
// buffers of its own: each connection it hands out is a stream that takes
// its share then.
size_t StreamReservation();
size_t DatagramReservation();

}  // namespace network::service
