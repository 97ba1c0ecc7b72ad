/*
 * Counts taken slots under one mutex; a ticket's from_ pointer stands for one slot, and null means
 * it holds none.
 */
#include "cmd/network/in_flight.h"

#include <utility>

namespace network::service {

InFlight::Ticket& InFlight::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The slot already held goes back first; overwriting from_ would lose it for good.
        giveBack();
        from_ = std::exchange(other.from_, nullptr);
    }
    return *this;
}

void InFlight::Ticket::giveBack() {
    if (from_) from_->giveBack();
    from_ = nullptr;
}

std::optional<InFlight::Ticket> InFlight::TryTake() {
    std::lock_guard lock(mu_);
    if (taken_ >= bound_) return std::nullopt;
    taken_++;
    return Ticket(this);
}

InFlight::Ticket InFlight::Take() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return taken_ < bound_; });
    taken_++;
    return Ticket(this);
}

size_t InFlight::Taken() {
    std::lock_guard lock(mu_);
    return taken_;
}

void InFlight::giveBack() {
    std::lock_guard lock(mu_);
    taken_--;
    // One slot came free, so waking one waiter is enough.
    freed_.notify_one();
}

}  // namespace network::service
