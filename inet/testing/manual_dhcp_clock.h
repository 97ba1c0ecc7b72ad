// A DHCP clock that moves only when the test moves it, and that tells the
// test when the client waits and for what time: a test steps the client
// through hours of lease in no time and without sleeping.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "inet/dhcp.h"
#include "platform/signal.h"

namespace inet::testing {

class ManualDHCPClock final : public DHCPClock {
public:
    explicit ManualDHCPClock(platform::Time start) : now_(start) {}

    platform::Time Now() override {
        std::lock_guard lock(mu_);
        return now_;
    }

    int WaitUntil(std::span<const platform::Source> events, platform::Time until) override {
        auto alarm = std::make_shared<platform::Signal>();
        {
            std::lock_guard lock(mu_);
            if (until <= now_) alarm->Fire();
            alarms_.push_back({until, alarm});
            waits_.push_back(until);
            cv_.notify_all();
        }
        std::vector<platform::Source> sources(events.begin(), events.end());
        sources.push_back(*alarm);
        int which = platform::WaitAny(std::span<const platform::Source>(sources));
        std::lock_guard lock(mu_);
        std::erase_if(alarms_, [&](const Pending& p) { return p.Signal == alarm; });
        return which == int(events.size()) ? platform::waitTimedOut : which;
    }

    // Moves the clock to `t` (never back) and ends the waits that are due.
    void Set(platform::Time t) {
        std::lock_guard lock(mu_);
        if (t > now_) now_ = t;
        for (auto& p : alarms_)
            if (p.Until <= now_) p.Signal->Fire();
    }

    // Waits (up to ten seconds of real time) for a wait of the client's that
    // the test has not seen yet and returns the time it waits for; nothing
    // when the client finished (Finish) or the real time ran out.
    std::optional<platform::Time> NextWait() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_ < waits_.size() || finished_; });
        if (seen_ < waits_.size()) return waits_[seen_++];
        return std::nullopt;
    }

    // Waits (up to ten seconds of real time) until the client's task has
    // ended; true when it has.
    bool WaitFinished() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_; });
    }

    // The client's task has ended: NextWait stops waiting for it.
    void Finish() {
        std::lock_guard lock(mu_);
        finished_ = true;
        cv_.notify_all();
    }

private:
    struct Pending {
        platform::Time Until;
        std::shared_ptr<platform::Signal> Signal;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    platform::Time now_;
    std::vector<Pending> alarms_;
    std::vector<platform::Time> waits_;  // every wait's end, in order
    size_t seen_ = 0;                    // waits the test has taken
    bool finished_ = false;
};

}  // namespace inet::testing
