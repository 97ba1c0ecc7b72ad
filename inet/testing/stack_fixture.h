// A stack on a TestDevice with a clock the test moves, and a scripted peer
// on the same link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>

#include "inet/inet.h"
#include "inet/testing/frames.h"
#include "inet/testing/stack_inspector.h"
#include "inet/testing/test_device.h"

namespace inet::testing {

// A wall clock that moves only when told to, and counts how often it was
// read so a test can wait until a task has taken a time.
class FakeClock {
public:
    platform::Time Now() {
        platform::Time t = start_ + std::chrono::nanoseconds(offset_.load());
        std::lock_guard lock(mu_);
        reads_++;
        cv_.notify_all();
        return t;
    }
    void Advance(platform::Duration d) { offset_ += d.count(); }

    uint64_t Reads() {
        std::lock_guard lock(mu_);
        return reads_;
    }
    // Waits until the clock has been read `n` times in all.
    bool WaitReads(uint64_t n, platform::Duration timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return reads_ >= n; });
    }

private:
    platform::Time start_ = platform::Time(std::chrono::hours(24 * 365 * 50));
    std::atomic<int64_t> offset_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t reads_ = 0;
};

inline constexpr HardwareAddr ourMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr HardwareAddr peerMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x09}};
inline constexpr HardwareAddr otherMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x0a}};
inline constexpr IPAddr ourIP{10, 0, 0, 2};
inline constexpr IPAddr peerIP{10, 0, 0, 9};
inline constexpr IPAddr gatewayIP{10, 0, 0, 1};
inline constexpr IPAddr farIP{192, 0, 2, 7};

class StackTest : public ::testing::Test {
protected:
    StackTest() { reset(); }

    // A fresh device and stack, for each case of a table.
    void reset() {
        device_ = std::make_shared<TestDevice>(ourMAC);
        stack_ = Stack::New(device_);
        stack_->SetClock([this] { return clock_.Now(); });
        // Tasks the stack starts run at once on the caller's task, so that
        // what input causes has happened when Input returns.
        stack_->SetSpawner([](std::function<void()> task) { task(); });
    }

    void configure() { stack_->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, {}}); }

    void input(const Bytes& frame) { stack_->Input(SharedBytes::Own(frame)); }
    // Makes the stack know a host's address without resolving it: the host
    // asks for ours. The stack's answer is taken.
    void learnPeer(const HardwareAddr& mac = peerMAC, IPAddr ip = peerIP) {
        input(Ethernet(Broadcast, mac, 0x0806, ARPPacket(1, mac, ip, HardwareAddr{}, ourIP)));
        auto reply = device_->Next();
        ASSERT_TRUE(reply) << "the stack did not answer the ARP request of " << ip.String();
    }
    // The peer's answer to a resolution of `ip`.
    void answerARP(const HardwareAddr& mac, IPAddr ip) {
        input(Ethernet(ourMAC, mac, 0x0806, ARPPacket(2, mac, ip, ourMAC, ourIP)));
    }

    // The next frame sent, which must come.
    Bytes next() {
        auto f = device_->Next();
        EXPECT_TRUE(f) << "no frame was sent";
        return f.value_or(Bytes{});
    }

    FakeClock clock_;
    std::shared_ptr<TestDevice> device_;
    std::shared_ptr<Stack> stack_;
};

}  // namespace inet::testing
