// A token bucket: at most `burst` events at once, and on average `perSecond`
// after that. Answers a host sends unasked (ICMP error messages) are limited
// this way, so that a flood of packets that draw them draws a bounded number.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace inet {

class TokenBucket {
public:
    TokenBucket(uint32_t perSecond, uint32_t burst) : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

    // Whether one more event may happen at `now`; it takes a token when so.
    // The caller keeps calls apart (the bucket has no lock of its own).
    bool Take(platform::Time now);

private:
    const uint32_t perSecond_, burst_;
    // Whole tokens, and the time the next one comes from.
    uint32_t tokens_;
    platform::Time filled_{};
    bool started_ = false;
};

}  // namespace inet
