#include "cmd/network/allowance.h"

#include "inet/tcp.h"
#include "inet/udp.h"
#include "sdk/network/frames.h"

namespace network::service {

const platform::Error ErrTooManySockets = platform::Error::New("network: too many sockets open for this app");
const platform::Error ErrTooMuchBuffered =
    platform::Error::New("network: this app's sockets hold too many buffered bytes");

namespace {
// The buffers of a socket's tasks: a message to the client and one from it.
constexpr size_t taskBuffers = 1 + MaxFrame + 65536;
// The largest payload a datagram brings: one Ethernet frame, IPv4 and UDP
// headers off (the stack does not reassemble fragments).
constexpr size_t largestDatagram = 1500 - 20 - 8;
}  // namespace

size_t streamReservation() { return 2 * inet::tcpBuffer + taskBuffers; }  // receive and send buffers
size_t datagramReservation() { return inet::udpQueue * largestDatagram + taskBuffers; }

Allowance::Share& Allowance::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        giveBack();
        from_ = std::move(other.from_);
        bytes_ = other.bytes_;
    }
    return *this;
}

void Allowance::Share::giveBack() {
    if (from_) from_->giveBack(bytes_);
    from_.reset();
}

std::shared_ptr<Allowance> Allowance::New(size_t sockets, size_t bytes) {
    return std::shared_ptr<Allowance>(new Allowance(sockets, bytes));
}

platform::Result<Allowance::Share> Allowance::Take(size_t bytes) {
    std::lock_guard lock(mu_);
    if (sockets_ >= maxSockets_) return platform::Fail(ErrTooManySockets);
    if (bytes > maxBytes_ - bytes_) return platform::Fail(ErrTooMuchBuffered);
    sockets_++;
    bytes_ += bytes;
    return Share(shared_from_this(), bytes);
}

void Allowance::giveBack(size_t bytes) {
    std::lock_guard lock(mu_);
    sockets_--;
    bytes_ -= bytes;
}

}  // namespace network::service
