#include "cmd/network/allowance.h"

#include "inet/tcp_conn.h"
#include "inet/udp.h"
#include "sdk/network/frames.h"

namespace network::service {

const platform::Error ErrTooManySockets = platform::Error::New("network: too many sockets open for this app");
const platform::Error ErrTooMuchBuffered =
    platform::Error::New("network: this app's sockets hold too many buffered bytes");
const platform::Error ErrServiceTooManySockets =
    platform::Error::New("network: too many sockets open in the network service");
const platform::Error ErrServiceTooMuchBuffered =
    platform::Error::New("network: the network service's sockets hold too many buffered bytes");

namespace {
// The buffers of a socket's tasks: a message to the client and one from it.
constexpr size_t taskBuffers = 1 + MaxFrame + 65536;
// The largest payload a datagram brings: one Ethernet frame, IPv4 and UDP
// headers off (the stack does not reassemble fragments).
constexpr size_t largestDatagram = 1500 - 20 - 8;
}  // namespace

size_t StreamReservation() { return 2 * inet::tcpBuffer + taskBuffers; }  // receive and send buffers
size_t DatagramReservation() { return inet::udpQueue * largestDatagram + taskBuffers; }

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

std::shared_ptr<Allowance> Allowance::New(size_t sockets, size_t bytes, std::shared_ptr<Allowance> whole) {
    return std::shared_ptr<Allowance>(new Allowance(sockets, bytes, std::move(whole), false));
}

std::shared_ptr<Allowance> Allowance::NewWhole(size_t sockets, size_t bytes) {
    return std::shared_ptr<Allowance>(new Allowance(sockets, bytes, nullptr, true));
}

platform::Result<Allowance::Share> Allowance::Take(size_t bytes) {
    // The app's own bounds first, then the whole's; never both locks at
    // once.
    TRY(takeOwn(bytes));
    if (whole_) {
        if (auto taken = whole_->takeOwn(bytes); !taken) {
            giveBackOwn(bytes);
            return platform::Fail(taken.error());
        }
    }
    return Share(shared_from_this(), bytes);
}

platform::Status Allowance::takeOwn(size_t bytes) {
    std::lock_guard lock(mu_);
    if (sockets_ >= maxSockets_) return platform::Fail(isWhole_ ? ErrServiceTooManySockets : ErrTooManySockets);
    if (bytes > maxBytes_ - bytes_) return platform::Fail(isWhole_ ? ErrServiceTooMuchBuffered : ErrTooMuchBuffered);
    sockets_++;
    bytes_ += bytes;
    return platform::Ok();
}

void Allowance::giveBack(size_t bytes) {
    giveBackOwn(bytes);
    if (whole_) whole_->giveBackOwn(bytes);
}

void Allowance::giveBackOwn(size_t bytes) {
    std::lock_guard lock(mu_);
    sockets_--;
    bytes_ -= bytes;
}

}  // namespace network::service
