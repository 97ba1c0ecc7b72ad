// Fault injection for one direction of a wire: loss, duplication, reordering
// and delay, decided by a seeded generator so a run can be repeated.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace host::wire {

struct Impairment {
    double Loss = 0;     // probability that a frame is dropped
    double Dup = 0;      // probability that a frame is delivered twice
    double Reorder = 0;  // probability that a frame is held back behind later ones
    std::chrono::microseconds Delay{0};
    uint64_t Seed = 1;

    bool Any() const { return Loss > 0 || Dup > 0 || Reorder > 0 || Delay.count() > 0; }
};

// Applies one "key=value" option ("loss=2%", "dup=1%", "reorder=5%",
// "delay=20ms", "seed=7"). Returns false when the key is not an impairment
// key, and an error when the value is malformed.
platform::Result<bool> ApplyImpairmentOption(std::string_view key, std::string_view value, Impairment& out);

class Impairer {
public:
    using Sink = std::function<void(std::span<const uint8_t>)>;

    Impairer(Impairment how, Sink sink);
    ~Impairer();
    Impairer(const Impairer&) = delete;
    Impairer& operator=(const Impairer&) = delete;

    // Passes a frame on now, later, twice or never. The sink may be called
    // from this thread or from the delivery thread.
    void Submit(std::span<const uint8_t> frame);

private:
    struct Pending {
        std::chrono::steady_clock::time_point Due;
        uint64_t Seq;
        std::vector<uint8_t> Frame;
        bool operator>(const Pending& o) const { return Due != o.Due ? Due > o.Due : Seq > o.Seq; }
    };

    void deliverLoop(std::stop_token stop);
    void schedule(std::chrono::steady_clock::time_point due, std::span<const uint8_t> frame);

    const Impairment how_;
    const Sink sink_;
    std::mutex mu_;
    std::condition_variable_any changed_;
    std::mt19937_64 rng_;
    uint64_t seq_ = 0;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    std::jthread deliverer_;  // started only when frames are delayed or held back
};

}  // namespace host::wire
