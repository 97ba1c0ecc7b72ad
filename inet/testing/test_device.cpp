/*
 * Passes frames from the stack to the test through one queue: Send pushes, Next pops in the same
 * order, and an error set by FailSends makes Send refuse frames before they are queued.
 */
#include "inet/testing/test_device.h"

namespace inet::testing {

platform::Status TestDevice::Send(std::vector<uint8_t> frame) {
    {
        std::lock_guard lock(mu_);
        if (fail_) return platform::Fail(*fail_);
    }
    sent_.TryPush(std::move(frame));
    return platform::Ok();
}

void TestDevice::FailSends(std::optional<platform::Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
}

std::optional<std::vector<uint8_t>> TestDevice::Next(platform::Duration timeout) {
    auto frame = sent_.PopFor(timeout);
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

}  // namespace inet::testing
