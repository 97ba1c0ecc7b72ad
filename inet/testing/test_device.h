// A Device for tests: records every frame the stack sends, in order, and can
// be told to fail its sends.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "inet/inet.h"
#include "platform/queue.h"

namespace inet::testing {

class TestDevice : public Device {
public:
    explicit TestDevice(HardwareAddr mac, int mtu = 1500) : mac_(mac), mtu_(mtu) {}

    HardwareAddr MAC() const override { return mac_; }
    int MTU() const override { return mtu_.load(); }
    platform::Status Send(std::vector<uint8_t> frame) override;

    void SetMTU(int mtu) { mtu_ = mtu; }
    // Every later send fails with `err`; nullopt sends again.
    void FailSends(std::optional<platform::Error> err);

    // The oldest frame not yet taken, waiting for it up to `timeout`.
    std::optional<std::vector<uint8_t>> Next(platform::Duration timeout = std::chrono::seconds(10));
    // Frames sent and not yet taken.
    size_t Pending() const { return sent_.Size(); }

private:
    const HardwareAddr mac_;
    std::atomic<int> mtu_;
    std::mutex mu_;
    std::optional<platform::Error> fail_;  // guarded by mu_
    platform::Queue<std::vector<uint8_t>> sent_{1 << 16};
};

// A device that accepts every frame and keeps none.
class NullDevice : public Device {
public:
    explicit NullDevice(HardwareAddr mac, int mtu = 1500) : mac_(mac), mtu_(mtu) {}
    HardwareAddr MAC() const override { return mac_; }
    int MTU() const override { return mtu_; }
    platform::Status Send(std::vector<uint8_t>) override { return platform::Ok(); }

private:
    const HardwareAddr mac_;
    const int mtu_;
};

}  // namespace inet::testing
