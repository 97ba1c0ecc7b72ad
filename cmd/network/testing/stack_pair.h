// Two stacks joined by an in-process cable, each with its own receive task:
// "ours" is the service's, "peer" the other end of the network.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "inet/inet.h"
#include "inet/testing/frames.h"
#include "platform/queue.h"

namespace network::service::testing {

inline constexpr inet::HardwareAddr ourMAC{{0x02, 0, 0, 0, 0, 0xa}};
inline constexpr inet::HardwareAddr peerMAC{{0x02, 0, 0, 0, 0, 0xb}};
inline constexpr inet::IPAddr ourIP{10, 1, 0, 1};
inline constexpr inet::IPAddr peerIP{10, 1, 0, 2};

// One end of the cable: frames sent here are queued for the other end's
// receive task.
class CableEnd final : public inet::Device {
public:
    explicit CableEnd(inet::HardwareAddr mac) : mac_(mac) {}
    inet::HardwareAddr MAC() const override { return mac_; }
    int MTU() const override { return 1500; }
    platform::Status Send(std::vector<uint8_t> frame) override {
        if (peer) peer->TryPush(std::move(frame));  // a full queue drops, as a busy card would
        return platform::Ok();
    }
    platform::Queue<std::vector<uint8_t>>* peer = nullptr;

private:
    const inet::HardwareAddr mac_;
};

struct Host {
    Host(inet::HardwareAddr mac, inet::IPAddr ip) : dev(std::make_shared<CableEnd>(mac)) {
        stack = inet::Stack::New(dev);
        stack->SetConfig(inet::Config{inet::Prefix{ip, 24}, std::nullopt, {}});
    }
    ~Host() {
        in.Close();
        if (rx.joinable()) rx.join();
    }
    void start() {
        rx = std::thread([this] {
            while (auto frame = in.Pop()) stack->Input(inet::SharedBytes::Own(std::move(*frame)));
        });
    }
    std::shared_ptr<CableEnd> dev;
    std::shared_ptr<inet::Stack> stack;
    platform::Queue<std::vector<uint8_t>> in{4096};
    std::thread rx;
};

// Both hosts, each knowing the other's hardware address before anything is
// sent, so that no address resolution runs on a receive task.
struct StackPair {
    Host ours{ourMAC, ourIP};
    Host peer{peerMAC, peerIP};

    StackPair() {
        using inet::testing::arpPacket;
        using inet::testing::ethernet;
        ours.dev->peer = &peer.in;
        peer.dev->peer = &ours.in;
        ours.stack->Input(inet::SharedBytes::Own(
            ethernet(inet::Broadcast, peerMAC, 0x0806, arpPacket(1, peerMAC, peerIP, {}, ourIP))));
        peer.stack->Input(inet::SharedBytes::Own(
            ethernet(inet::Broadcast, ourMAC, 0x0806, arpPacket(1, ourMAC, ourIP, {}, peerIP))));
        // The answers to those requests are not needed.
        ours.in.TryPop();
        peer.in.TryPop();
        ours.start();
        peer.start();
    }
};

}  // namespace network::service::testing
