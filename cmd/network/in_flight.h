// A bound on work in flight: requests of one client, or of the whole
// service, each worked on by a task of its own. A slot is held by a Ticket
// and comes back when the ticket goes, on whichever task that is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace network::service {

class InFlight {
public:
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept : from_(std::exchange(other.from_, nullptr)) {}
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { giveBack(); }

    private:
        friend class InFlight;
        explicit Ticket(InFlight* from) : from_(from) {}
        void giveBack();
        InFlight* from_;
    };

    // The InFlight must outlive every ticket it gives.
    explicit InFlight(size_t bound) : bound_(bound) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // A slot when fewer than the bound are taken; none otherwise.
    std::optional<Ticket> TryTake();
    // Waits until a slot is free and takes it.
    Ticket Take();
    size_t Taken();

private:
    void giveBack();

    const size_t bound_;
    std::mutex mu_;
    std::condition_variable freed_;
    size_t taken_ = 0;  // guarded by mu_
};

}  // namespace network::service
