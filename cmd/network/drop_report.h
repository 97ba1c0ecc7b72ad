// The log line that tells how many packets an interface's stack dropped on
// input because too many of its neighbours were being resolved at once (a
// flood from hosts that do not answer). The count is told when it grows, at
// most once a minute, so that a long flood costs a line a minute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace network::service {

class DropReport {
public:
    explicit DropReport(std::string ifaceName) : name_(std::move(ifaceName)) {}

    // The line to log for the stack's count `dropped` at `now`, if one is due.
    std::optional<std::string> Note(uint64_t dropped, platform::MonoTime now);

    static constexpr platform::Duration gap = std::chrono::minutes(1);

private:
    std::string name_;
    uint64_t told_ = 0;
    std::optional<platform::MonoTime> toldAt_;
};

}  // namespace network::service
