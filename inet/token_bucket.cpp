#include "inet/token_bucket.h"

#include <algorithm>

namespace inet {

bool TokenBucket::Take(platform::Time now) {
    if (!started_) {
        started_ = true;
        filled_ = now;
    }
    if (perSecond_ > 0 && now > filled_) {
        const platform::Duration each = platform::Duration(std::chrono::seconds(1)) / perSecond_;
        const int64_t earned = (now - filled_) / each;
        if (earned > 0) {
            tokens_ = uint32_t(std::min<int64_t>(burst_, int64_t(tokens_) + earned));
            // A full bucket earns nothing while it waits; a partial one keeps
            // the time towards its next token.
            filled_ = tokens_ == burst_ ? now : filled_ + earned * each;
        }
    }
    if (tokens_ == 0) return false;
    tokens_--;
    return true;
}

}  // namespace inet
