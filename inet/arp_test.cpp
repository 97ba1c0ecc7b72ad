// Address resolution: answering, learning only from packets the stack may
// learn from, resolving with retries, and remembering failures.
#include <future>
#include <gtest/gtest.h>

#include "inet/testing/stack_fixture.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

// A request for `target` as the stack broadcasts it.
Bytes requestFor(IPAddr target, IPAddr sender = ourIP) {
    return Ethernet(Broadcast, ourMAC, 0x0806, ARPPacket(1, ourMAC, sender, HardwareAddr{}, target));
}

TEST_F(StackTest, ARPAnswersAndLearns) {
    const IPAddr stranger{10, 0, 0, 77};
    struct Case {
        const char* Name;
        bool Configured;
        bool Known;  // the peer's address is in the table (as otherMAC) before
        Bytes Packet;
        bool Learned;  // the table holds peerMAC for peerIP afterwards
        bool Answered;
    } cases[] = {
        {"request for us, unknown sender", true, false, ARPPacket(1, peerMAC, peerIP, {}, ourIP), true, true},
        {"request for us, padded", true, false,
         ARPPacket(1, peerMAC, peerIP, {}, ourIP) + Bytes(18, 0), true, true},
        {"request for another, unknown sender", true, false, ARPPacket(1, peerMAC, peerIP, {}, stranger), false,
         false},
        {"request for another, known sender", true, true, ARPPacket(1, peerMAC, peerIP, {}, stranger), true,
         false},
        {"reply to us, unknown sender", true, false, ARPPacket(2, peerMAC, peerIP, ourMAC, ourIP), true, false},
        {"gratuitous, known sender", true, true, ARPPacket(1, peerMAC, peerIP, {}, peerIP), true, false},
        {"gratuitous, unknown sender", true, false, ARPPacket(1, peerMAC, peerIP, {}, peerIP), false, false},
        {"unknown operation for us", true, false, ARPPacket(7, peerMAC, peerIP, {}, ourIP), true, false},
        {"no address: request, unknown sender", false, false, ARPPacket(1, peerMAC, peerIP, {}, ourIP), false,
         false},
        {"no address: request, known sender", false, true, ARPPacket(1, peerMAC, peerIP, {}, ourIP), true, false},
        {"short", true, false, Head(ARPPacket(1, peerMAC, peerIP, {}, ourIP), 27), false, false},
    };
    for (const auto& c : cases) {
        reset();
        configure();
        if (c.Known) learnPeer(otherMAC, peerIP);
        if (!c.Configured) stack_->SetConfig(Config{});
        clock_.Advance(100s);
        input(Ethernet(Broadcast, peerMAC, 0x0806, c.Packet));

        auto entry = StackInspector::ARPFor(*stack_, peerIP);
        if (c.Learned) {
            ASSERT_TRUE(entry) << c.Name;
            EXPECT_EQ(entry->mac, peerMAC) << c.Name;
            EXPECT_EQ(entry->Expires, clock_.Now() + 300s) << c.Name;
            EXPECT_FALSE(entry->Failed) << c.Name;
        } else if (entry) {
            EXPECT_EQ(entry->mac, otherMAC) << c.Name << ": learned from a packet it must ignore";
        }
        if (c.Answered) {
            EXPECT_EQ(next(), Ethernet(peerMAC, ourMAC, 0x0806, ARPPacket(2, ourMAC, ourIP, peerMAC, peerIP)))
                << c.Name;
        }
        EXPECT_EQ(device_->Pending(), 0u) << c.Name;
    }
}

// Every host that asks for our address is learned, yet the table stays
// within its bound, and a neighbour in use stays in it.
TEST_F(StackTest, RequestersCannotGrowTheTable) {
    configure();
    learnPeer();
    auto sender = [](size_t i) { return IPAddr::FromUint32(0x0a010000 + uint32_t(i)); };
    auto ask = [&](size_t i) {
        input(Ethernet(Broadcast, otherMAC, 0x0806, ARPPacket(1, otherMAC, sender(i), HardwareAddr{}, ourIP)));
        EXPECT_TRUE(device_->Next()) << "no answer";
    };
    const size_t flood = 3 * arpTableSize;
    for (size_t i = 0; i < flood; i++) {
        ask(i);
        if (i % (arpTableSize / 2) == 0) {
            // Traffic to the peer uses its entry.
            ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, {}, peerIP, 17, Bytes{1}));
            EXPECT_TRUE(device_->Next());
        }
    }
    EXPECT_EQ(StackInspector::ARPSize(*stack_), arpTableSize);
    EXPECT_TRUE(StackInspector::ARPFor(*stack_, peerIP)) << "a neighbour in use pushed out";
    EXPECT_TRUE(StackInspector::ARPFor(*stack_, sender(flood - 1)));
    EXPECT_FALSE(StackInspector::ARPFor(*stack_, sender(0)));
}

TEST_F(StackTest, ResolutionWaitsForTheAnswer) {
    configure();
    auto sending = std::async(std::launch::async, [&] {
        return StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{1, 2});
    });
    EXPECT_EQ(next(), requestFor(peerIP));
    answerARP(peerMAC, peerIP);
    auto st = sending.get();
    ASSERT_TRUE(st) << st.error().Message();
    Bytes frame = next();
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 14), Ethernet(peerMAC, ourMAC, 0x0800, {}));
    // Learned: the next send needs no resolution.
    ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{}));
    EXPECT_EQ(next()[13], 0x00);
}

TEST_F(StackTest, AnswerDuringTheLastWaitCounts) {
    configure();
    auto resolving = std::async(std::launch::async, [&] { return StackInspector::resolve(*stack_, peerIP); });
    for (int i = 0; i < 3; i++) EXPECT_EQ(next(), requestFor(peerIP)) << "try " << i + 1;
    answerARP(peerMAC, peerIP);
    auto mac = resolving.get();
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(*mac, peerMAC);
}

TEST_F(StackTest, SilentHostFailsAndIsRememberedForThreeSeconds) {
    configure();
    // Two senders resolve the same silent host at once: each sends its own
    // three requests, both fail.
    auto first = std::async(std::launch::async, [&] { return StackInspector::resolve(*stack_, peerIP); });
    auto second = std::async(std::launch::async, [&] { return StackInspector::resolve(*stack_, peerIP); });
    for (auto* r : {&first, &second}) {
        auto mac = r->get();
        ASSERT_FALSE(mac);
        EXPECT_TRUE(mac.error().Is(ErrUnreachable)) << mac.error().Message();
    }
    for (int i = 0; i < 6; i++) EXPECT_EQ(next(), requestFor(peerIP));
    EXPECT_EQ(device_->Pending(), 0u);

    // Within the next three seconds a send fails at once, sending nothing.
    clock_.Advance(2900ms);
    auto st = StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUnreachable));
    EXPECT_EQ(device_->Pending(), 0u);

    // After them a new resolution starts.
    clock_.Advance(200ms);
    auto again = std::async(std::launch::async, [&] { return StackInspector::resolve(*stack_, peerIP); });
    EXPECT_EQ(next(), requestFor(peerIP));
    answerARP(peerMAC, peerIP);
    ASSERT_TRUE(again.get());
}

TEST_F(StackTest, LateAnswerEndsTheFailureAtOnce) {
    configure();
    auto mac = StackInspector::resolve(*stack_, peerIP);
    ASSERT_FALSE(mac);
    while (device_->Pending() > 0) device_->Next();
    answerARP(peerMAC, peerIP);  // the host is known now (the failed entry)
    ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{}));
    EXPECT_EQ(Head(next(), 14), Ethernet(peerMAC, ourMAC, 0x0800, {}));
}

TEST_F(StackTest, ResolutionFailsWithTheSendError) {
    configure();
    stack_->SetPolicy(Policy{.Off = true});
    auto mac = StackInspector::resolve(*stack_, peerIP);
    ASSERT_FALSE(mac);
    EXPECT_TRUE(mac.error().Is(ErrDisabled));
}

TEST_F(StackTest, RequestsWithoutAnAddressAskAsAProbe) {
    // The configuration may go away while a resolution runs: its requests
    // then carry 0.0.0.0 as the sender, and an answer still completes it.
    auto resolving = std::async(std::launch::async, [&] { return StackInspector::resolve(*stack_, peerIP); });
    EXPECT_EQ(next(), requestFor(peerIP, IPAddr{}));
    input(Ethernet(ourMAC, peerMAC, 0x0806, ARPPacket(2, peerMAC, peerIP, ourMAC, IPAddr{})));
    auto mac = resolving.get();
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, peerMAC);
}

// Echo requests keep coming from more absent hosts than there are places
// for input's resolutions. Each absent host's resolution fails after fewer
// tries and is then refused to input for longer, so once the flood's hosts
// have failed the places are free: a new real peer that never asked for our
// address is answered, while the flood goes on. The system's own sends to
// such a host still resolve it.
TEST_F(StackTest, HostsThatNeverAnswerLeaveInputsResolutionsToNewPeers) {
    std::vector<std::function<void()>> started;  // run by the test
    stack_->SetSpawner([&](std::function<void()> task) { started.push_back(std::move(task)); });
    configure();
    auto absent = [](int i) { return IPAddr{10, 0, 0, uint8_t(100 + i)}; };
    auto echoFrom = [&](IPAddr src) {
        input(Ethernet(ourMAC, otherMAC, 0x0800, IPv4({.Src = src, .Dst = ourIP, .Proto = 1}, icmp(8, 0, 1, 1, {}))));
    };
    const int hosts = 2 * arpInputResolutions;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < hosts; i++) echoFrom(absent(i));
        // Nobody answers: every resolution fails after its tries, together.
        std::vector<std::future<void>> running;
        for (auto& task : started) running.push_back(std::async(std::launch::async, std::move(task)));
        started.clear();
        running.clear();
        clock_.Advance(arpFailed + 1s);  // past the usual memory of a failure
    }
    size_t requests = 0;
    while (device_->Pending() > 0) {
        Bytes f = next();
        requests += f[12] == 0x08 && f[13] == 0x06;
    }
    EXPECT_EQ(requests, size_t(2 * arpInputResolutions * arpInputTries)) << "ARP requests for the flood's hosts";

    for (int i = 0; i < hosts; i++) echoFrom(absent(i));
    EXPECT_TRUE(started.empty()) << "the hosts that never answered took places again";
    echoFrom(peerIP);
    ASSERT_EQ(started.size(), 1u) << "the new peer got no resolution";
    auto resolving = std::async(std::launch::async, std::move(started.front()));
    EXPECT_EQ(next(), requestFor(peerIP));
    answerARP(peerMAC, peerIP);
    EXPECT_EQ(Head(next(), 14), Ethernet(peerMAC, ourMAC, 0x0800, {})) << "the echo reply";
    resolving.get();

    auto own = std::async(std::launch::async, [&] { return StackInspector::resolve(*stack_, absent(0)); });
    auto request = device_->Next(10s);
    ASSERT_TRUE(request) << "the system's own send was refused";
    EXPECT_EQ(*request, requestFor(absent(0)));
    answerARP(otherMAC, absent(0));
    auto mac = own.get();
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(*mac, otherMAC);
}

}  // namespace
}  // namespace inet::testing
