// The stack's operations from many tasks at once, concurrently with input,
// with tasks on threads of their own. Meant for the thread sanitizer build:
// it asserts only what must hold whatever the interleaving.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "inet/testing/stack_fixture.h"
#include "inet/udp.h"
#include "platform/task.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

TEST(StackConcurrency, OperationsRaceWithInput) {
    auto device = std::make_shared<NullDevice>(ourMAC);
    auto stack = Stack::New(device);
    const Config config{Prefix{ourIP, 24}, gatewayIP, {}};
    stack->SetConfig(config);
    // The peer's request teaches the stack its address, so the traffic below starts with a
    // neighbour already resolved.
    stack->Input(SharedBytes::Own(Ethernet(Broadcast, peerMAC, 0x0806, ARPPacket(1, peerMAC, peerIP, {}, ourIP))));
    auto port7 = stack->ListenUDP(7).value();

    constexpr int rounds = 300;
    std::atomic<int> received{0};
    std::atomic<int> pinged{0};
    std::vector<std::thread> tasks;
    // The receive task: echo requests, datagrams, ARP traffic and replies to
    // the pings below.
    tasks.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            stack->Input(SharedBytes::Own(Ethernet(
                ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, icmp(8, 0, 1, uint16_t(i), {1, 2})))));
            stack->Input(SharedBytes::Own(Ethernet(
                ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, udp(peerIP, ourIP, 1, 7, {uint8_t(i)})))));
            // No listener here asks for port 9, so this datagram takes the path for an unbound
            // port.
            stack->Input(SharedBytes::Own(Ethernet(
                ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, udp(peerIP, ourIP, 1, 9, {})))));
            stack->Input(SharedBytes::Own(Ethernet(Broadcast, peerMAC, 0x0806, ARPPacket(1, peerMAC, peerIP, {}, ourIP))));
            // Identifier 2 and sequence i match the pings below, but a reply may come before or
            // after its ping, so `pinged` is not checked.
            stack->Input(SharedBytes::Own(Ethernet(
                ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, icmp(0, 0, 2, uint16_t(i), {})))));
        }
    });
    tasks.emplace_back([&] {
        while (true) {
            auto d = port7->ReadFrom(0s);
            if (!d) break;
            received++;
        }
    });
    tasks.emplace_back([&] {
        for (int i = 0; i < rounds; i++) (void)port7->WriteTo(Bytes{1, 2, 3}, {peerIP, 9});
    });
    tasks.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            auto c = stack->ListenUDP(0);
            if (c) (*c)->Close();
        }
    });
    tasks.emplace_back([&] {
        for (int i = 0; i < rounds / 10; i++)
            if (stack->Ping(peerIP, 2, uint16_t(i), 8, 1ms)) pinged++;
    });
    tasks.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            stack->SetConfig(config);
            // Only this task sets the configuration once the tasks run, and to the same value each
            // time, so equality holds in every interleaving.
            EXPECT_EQ(stack->Config(), config);
            stack->SetPolicy(stack->Policy());
        }
    });
    // Index 1 is the reader, which loops until a read fails, so it is joined after the close. The
    // others finish first, while `port7` is still open for the writer.
    for (size_t i = 0; i < tasks.size(); i++)
        if (i != 1) tasks[i].join();
    port7->Close();
    tasks[1].join();

    // The receive task sends one datagram per round to port 7, so 300 is the ceiling; fewer may be
    // read.
    EXPECT_LE(received.load(), rounds);
    // All pings have returned and all ports are closed, so neither table may keep an entry.
    EXPECT_EQ(StackInspector::EchoSize(*stack), 0u);
    EXPECT_EQ(StackInspector::UDPSize(*stack), 0u);
}

}  // namespace
}  // namespace inet::testing
