/*
 * Parses impairment options and applies them to a stream of frames. Submit drops a frame, hands it
 * to the sink on the caller's thread, or copies it into a queue ordered by due time. A delivery
 * thread empties that queue as frames fall due. Both threads share the queue and its condition
 * variable under mu_, which is not held while the sink runs.
 */
#include "host/wire/impair.h"

#include <charconv>

#include <fmt/format.h>

namespace host::wire {
namespace {

platform::Error badOption(std::string_view key, std::string_view value) {
    return platform::Error::New(fmt::format("wire: bad value {:?} for {}", std::string(value), std::string(key)));
}

// "2%" or "0.02" as a probability.
platform::Result<double> parseProbability(std::string_view key, std::string_view value) {
    bool percent = !value.empty() && value.back() == '%';
    std::string text(percent ? value.substr(0, value.size() - 1) : value);
    char* end = nullptr;
    double p = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "2x" fails. Empty text needs its own check because
    // strtod would consume nothing and still end at the end.
    if (text.empty() || end != text.c_str() + text.size()) return platform::Fail(badOption(key, value));
    if (percent) p /= 100;
    // Tested after scaling, so "150%" (1.5) and a bare "2" are both refused.
    if (p < 0 || p > 1) return platform::Fail(badOption(key, value));
    return p;
}

// "20ms", "500us", "1s"; a bare number is milliseconds.
platform::Result<std::chrono::microseconds> parseDuration(std::string_view key, std::string_view value) {
    uint64_t n = 0;
    auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || rest == value.data()) return platform::Fail(badOption(key, value));
    // Parsing stops at the first non-digit: "20ms" leaves n = 20 and unit "ms", giving 20000
    // microseconds.
    std::string_view unit(rest, value.data() + value.size() - rest);
    if (unit.empty() || unit == "ms") return std::chrono::microseconds(n * 1000);
    if (unit == "us") return std::chrono::microseconds(n);
    if (unit == "s") return std::chrono::microseconds(n * 1000000);
    return platform::Fail(badOption(key, value));
}

}  // namespace

platform::Result<bool> ApplyImpairmentOption(std::string_view key, std::string_view value, Impairment& out) {
    if (key == "loss") out.Loss = TRY(parseProbability(key, value));
    else if (key == "dup") out.Dup = TRY(parseProbability(key, value));
    else if (key == "reorder") out.Reorder = TRY(parseProbability(key, value));
    else if (key == "delay") out.Delay = TRY(parseDuration(key, value));
    else if (key == "seed") {
        auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), out.Seed);
        if (ec != std::errc() || rest != value.data() + value.size()) return platform::Fail(badOption(key, value));
    } else {
        return false;
    }
    return true;
}

Impairer::Impairer(Impairment how, Sink sink) : how_(how), sink_(std::move(sink)), rng_(how.Seed) {
    // Without delay or reordering Submit never queues a frame, so no thread is needed.
    if (how_.Delay.count() > 0 || how_.Reorder > 0)
        deliverer_ = std::jthread([this](std::stop_token stop) { deliverLoop(stop); });
}

Impairer::~Impairer() {
    if (deliverer_.joinable()) {
        // Frames still queued when the loop sees the stop are discarded, not flushed.
        deliverer_.request_stop();
        changed_.notify_all();
        deliverer_.join();
    }
}

void Impairer::Submit(std::span<const uint8_t> frame) {
    if (!how_.Any()) {
        sink_(frame);
        return;
    }
    bool lost, twice, held;
    {
        std::lock_guard lock(mu_);
        std::uniform_real_distribution<double> coin(0, 1);
        // All three draws happen even for a lost frame, so each frame uses up the same share of
        // the random sequence. Draws lie in [0, 1): probability 0 never hits and 1 always does.
        lost = coin(rng_) < how_.Loss;
        twice = coin(rng_) < how_.Dup;
        held = coin(rng_) < how_.Reorder;
    }
    if (lost) return;
    int copies = twice ? 2 : 1;
    if (how_.Delay.count() == 0 && !held) {
        for (int i = 0; i < copies; i++) sink_(frame);
        return;
    }
    // A held-back frame waits long enough for the frames behind it to pass.
    auto extra = held ? std::max<std::chrono::microseconds>(how_.Delay, std::chrono::milliseconds(2))
                      : std::chrono::microseconds(0);
    // With a 20 ms delay a plain frame is due after 20 ms and a held one after 40 ms; with no
    // delay a held one waits 2 ms.
    auto due = std::chrono::steady_clock::now() + how_.Delay + extra;
    for (int i = 0; i < copies; i++) schedule(due, frame);
}

void Impairer::schedule(std::chrono::steady_clock::time_point due, std::span<const uint8_t> frame) {
    {
        std::lock_guard lock(mu_);
        // The frame is copied because the caller's span need not outlive Submit. seq_ keeps frames
        // with equal due times in submission order.
        pending_.push(Pending{due, seq_++, std::vector<uint8_t>(frame.begin(), frame.end())});
    }
    changed_.notify_one();
}

void Impairer::deliverLoop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (pending_.empty()) {
            changed_.wait(lock, stop, [&] { return !pending_.empty(); });
            continue;
        }
        auto due = pending_.top().Due;
        if (std::chrono::steady_clock::now() < due) {
            // Wakes early if a frame with a nearer due time arrives, as a plain frame behind a
            // held one does. top() has an element here because only this thread pops.
            changed_.wait_until(lock, stop, due, [&] { return pending_.top().Due < due; });
            continue;
        }
        // top() is const, but moving Frame out leaves the heap order intact, since comparison uses
        // only Due and Seq.
        auto frame = std::move(const_cast<Pending&>(pending_.top()).Frame);
        pending_.pop();
        // Released so that Submit can go on queuing while the sink runs.
        lock.unlock();
        sink_(frame);
        lock.lock();
    }
}

}  // namespace host::wire
