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
        if (Peer) Peer->TryPush(std::move(frame));  // a full queue drops, as a busy card would
        return platform::Ok();
    }
    platform::Queue<std::vector<uint8_t>>* Peer = nullptr;

private:
    const inet::HardwareAddr mac_;
};

struct Host {
    Host(inet::HardwareAddr mac, inet::IPAddr ip) : Dev(std::make_shared<CableEnd>(mac)) {
        Stack = inet::Stack::New(Dev);
        Stack->SetConfig(inet::Config{inet::Prefix{ip, 24}, std::nullopt, {}});
    }
    ~Host() {
        In.Close();
        if (Rx.joinable()) Rx.join();
    }
    void start() {
        Rx = std::thread([this] {
            while (auto frame = In.Pop()) Stack->Input(inet::SharedBytes::Own(std::move(*frame)));
        });
    }
    std::shared_ptr<CableEnd> Dev;
    std::shared_ptr<inet::Stack> Stack;
    platform::Queue<std::vector<uint8_t>> In{4096};
    std::thread Rx;
};

// Both hosts, each knowing the other's hardware address before anything is
// sent, so that no address resolution runs on a receive task.
struct StackPair {
    Host Ours{ourMAC, ourIP};
    Host Peer{peerMAC, peerIP};

    StackPair() {
        using inet::testing::ARPPacket;
        using inet::testing::Ethernet;
        Ours.Dev->Peer = &Peer.In;
        Peer.Dev->Peer = &Ours.In;
        Ours.Stack->Input(inet::SharedBytes::Own(
            Ethernet(inet::Broadcast, peerMAC, 0x0806, ARPPacket(1, peerMAC, peerIP, {}, ourIP))));
        Peer.Stack->Input(inet::SharedBytes::Own(
            Ethernet(inet::Broadcast, ourMAC, 0x0806, ARPPacket(1, ourMAC, ourIP, {}, peerIP))));
        // The answers to those requests are not needed.
        Ours.In.TryPop();
        Peer.In.TryPop();
        Ours.start();
        Peer.start();
    }
};

}  // namespace network::service::testing
