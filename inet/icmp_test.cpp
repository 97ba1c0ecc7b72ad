// ICMP: echo requests answered unchanged, pings matched to their replies or
// timed out.
#include <future>
#include <gtest/gtest.h>

#include "inet/checksum.h"
#include "inet/testing/stack_fixture.h"
#include "platform/task.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i);
    return b;
}

TEST_F(StackTest, EchoRequestsAreAnsweredUnchanged) {
    struct Case {
        const char* Name;
        uint8_t Code;
        Bytes data;
        IPAddr Dst;
    } cases[] = {
        {"plain", 0, pattern(56), ourIP},
        {"code 5", 5, {'z', 'e', 'm'}, ourIP},
        {"no data", 0, {}, ourIP},
        {"odd length", 0, pattern(57), ourIP},
    };
    for (const auto& c : cases) {
        reset();
        configure();
        learnPeer();
        input(Ethernet(ourMAC, peerMAC, 0x0800,
                       IPv4({.Src = peerIP, .Dst = c.Dst, .Proto = 1}, icmp(8, c.Code, 0x4242, 7, c.data))));
        Bytes reply = icmp(0, c.Code, 0x4242, 7, c.data);
        // Sent with the next identification value, from the interface address.
        EXPECT_EQ(next(), Ethernet(peerMAC, ourMAC, 0x0800,
                                   IPv4({.Src = ourIP, .Dst = peerIP, .Proto = 1, .ID = 1}, reply)))
            << c.Name;
    }
}

TEST_F(StackTest, BrokenEchoRequestsAreNotAnswered) {
    configure();
    learnPeer();
    Bytes badSum = icmp(8, 0, 1, 1, pattern(8));
    badSum[9] ^= 0xff;
    for (const Bytes& message : {badSum, Head(icmp(8, 0, 1, 1, {}), 7)}) {
        input(Ethernet(ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, message)));
        EXPECT_EQ(device_->Pending(), 0u);
    }
}

TEST_F(StackTest, EchoReplyIsSentFromInput) {
    stack_->SetSpawner([](std::function<void()>) { ADD_FAILURE() << "a task was started"; });
    configure();
    learnPeer();
    input(Ethernet(ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, icmp(8, 0, 9, 9, {}))));
    Bytes frame = next();
    ASSERT_EQ(frame.size(), 14u + 20 + 8);
    EXPECT_EQ(frame[34], 0);  // echo reply
}

// Echo requests from hosts that never answer for their address: the replies
// wait for resolutions, a bounded number of which run at once; the rest are
// dropped and counted, and known neighbours are answered throughout.
TEST_F(StackTest, EchoFloodFromAbsentHostsStartsFewTasks) {
    std::vector<std::function<void()>> started;  // held, not run: no answer comes
    stack_->SetSpawner([&](std::function<void()> task) { started.push_back(std::move(task)); });
    configure();
    learnPeer();
    auto absent = [](int i) { return IPAddr{10, 0, 0, uint8_t(100 + i)}; };
    auto echoFrom = [&](IPAddr src) {
        input(Ethernet(ourMAC, otherMAC, 0x0800, IPv4({.Src = src, .Dst = ourIP, .Proto = 1}, icmp(8, 0, 1, 1, {}))));
    };
    const int flood = 8 * arpInputResolutions;
    for (int i = 0; i < flood; i++) echoFrom(absent(i));
    EXPECT_EQ(started.size(), size_t(arpInputResolutions));
    EXPECT_EQ(StackInspector::InputDropped(*stack_), uint64_t(flood - arpInputResolutions));
    EXPECT_EQ(StackInspector::ARPSize(*stack_), size_t(arpInputResolutions) + 1);

    echoFrom(peerIP);
    Bytes reply = next();
    EXPECT_EQ(Head(reply, 14), Ethernet(peerMAC, ourMAC, 0x0800, {}));

    // An answer sends the held reply; the resolution's task then ends and
    // frees its place for the next stranger.
    answerARP(otherMAC, absent(0));
    reply = next();
    EXPECT_EQ(Head(reply, 14), Ethernet(otherMAC, ourMAC, 0x0800, {}));
    echoFrom(absent(flood));
    EXPECT_EQ(started.size(), size_t(arpInputResolutions)) << "a place taken while every resolution runs";
    started.front()();
    echoFrom(absent(flood + 1));
    EXPECT_EQ(started.size(), size_t(arpInputResolutions) + 1);
    EXPECT_EQ(device_->Pending(), 0u);
}

class PingTest : public StackTest {
protected:
    PingTest() {
        configure();
        learnPeer();
    }
    // Runs Ping on a task of its own.
    std::future<platform::Result<std::chrono::nanoseconds>> ping(uint16_t id, uint16_t seq, size_t size,
                                                                 std::chrono::nanoseconds timeout) {
        return std::async(std::launch::async, [=, this] { return stack_->Ping(peerIP, id, seq, size, timeout); });
    }
    void reply(IPAddr from, uint16_t id, uint16_t seq, const Bytes& data) {
        input(Ethernet(ourMAC, peerMAC, 0x0800, IPv4({.Src = from, .Dst = ourIP, .Proto = 1}, icmp(0, 0, id, seq, data))));
    }
};

TEST_F(PingTest, ReplyGivesTheRoundTrip) {
    for (size_t size : {size_t(0), size_t(1400)}) {
        uint64_t reads = clock_.Reads();
        auto result = ping(0x77, 3, size, 10s);
        Bytes request = next();
        // 8 + size bytes of ICMP in 20 + 8 + size bytes of IPv4.
        ASSERT_EQ(request.size(), 14 + 20 + 8 + size);
        EXPECT_EQ(Bytes(request.begin() + 34, request.end()), icmp(8, 0, 0x77, 3, pattern(size)));
        // The ping reads the clock before sending, for the next hop's entry,
        // for the filter's flow of the request, and once the send has
        // returned, for the send time.
        ASSERT_TRUE(clock_.WaitReads(reads + 4));
        clock_.Advance(5ms);
        // Only the key matters, not who answers.
        reply(farIP, 0x77, 3, pattern(size));
        auto rtt = result.get();
        ASSERT_TRUE(rtt) << rtt.error().Message();
        EXPECT_EQ(*rtt, 5ms);
        EXPECT_EQ(StackInspector::EchoSize(*stack_), 0u);
    }
}

TEST_F(PingTest, RepliesToOtherKeysAreIgnored) {
    auto result = ping(1, 1, 0, 10s);
    next();
    reply(peerIP, 1, 2, {});
    reply(peerIP, 2, 1, {});
    EXPECT_EQ(StackInspector::EchoSize(*stack_), 1u);
    reply(peerIP, 1, 1, {});
    EXPECT_TRUE(result.get());
}

TEST_F(PingTest, NoReplyTimesOut) {
    auto rtt = stack_->Ping(peerIP, 5, 5, 8, 50ms);
    ASSERT_FALSE(rtt);
    EXPECT_TRUE(rtt.error().Is(ErrTimeout)) << rtt.error().Message();
    EXPECT_EQ(StackInspector::EchoSize(*stack_), 0u);
    // A reply after the end finds nobody.
    reply(peerIP, 5, 5, pattern(8));
    EXPECT_EQ(StackInspector::EchoSize(*stack_), 0u);
}

TEST_F(PingTest, SendErrorsEndThePing) {
    stack_->SetConfig(Config{});
    auto rtt = stack_->Ping(peerIP, 1, 1, 0, 10s);
    ASSERT_FALSE(rtt);
    EXPECT_TRUE(rtt.error().Is(ErrNoAddress));
    EXPECT_EQ(StackInspector::EchoSize(*stack_), 0u);
    configure();
    device_->SetMTU(1000);
    rtt = stack_->Ping(peerIP, 1, 1, 1000 - 28 + 1, 10s);
    ASSERT_FALSE(rtt);
    EXPECT_TRUE(rtt.error().Is(ErrTooBig));
}

TEST_F(StackTest, ErrorMessageQuotesTheHeaderAndEightBytes) {
    configure();
    learnPeer();
    struct Case {
        const char* Name;
        Bytes Packet;
        size_t Quoted;
    } cases[] = {
        {"long", IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, Bytes(100, 1)), 28},
        {"with options", IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17, .Options = {1, 1, 1, 1}}, Bytes(100, 1)),
         32},
        {"short", IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, Bytes(3, 1)), 23},
    };
    for (const auto& c : cases) {
        StackInspector::sendICMPError(*stack_, peerIP, 3, 3, c.Packet);
        Bytes frame = next();
        Bytes message(frame.begin() + 34, frame.end());
        EXPECT_EQ(message, icmp(3, 3, 0, 0, Head(c.Packet, c.Quoted))) << c.Name;
    }
}

// Error messages are sent at a bounded rate: a burst at once, then one per
// share of a second; time that passes refills the burst, and no more.
TEST_F(StackTest, ErrorMessagesAreRateLimited) {
    configure();
    learnPeer();
    const Bytes packet = IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, Bytes(8, 1));
    const auto sentOf = [&](uint32_t tries) {
        uint32_t sent = 0;
        for (uint32_t n = 0; n < tries; n++) {
            StackInspector::sendICMPError(*stack_, peerIP, 3, 3, packet);
            while (device_->Pending() > 0) {
                device_->Next();
                sent++;
            }
        }
        return sent;
    };
    const auto each = platform::Duration(std::chrono::seconds(1)) / icmpErrorsPerSecond;
    EXPECT_EQ(sentOf(10 * icmpErrorBurst), icmpErrorBurst) << "at once";
    clock_.Advance(each / 2);
    EXPECT_EQ(sentOf(10), 0u) << "before the next token";
    clock_.Advance(each / 2);
    EXPECT_EQ(sentOf(10), 1u) << "one token later";
    clock_.Advance(3 * each);
    EXPECT_EQ(sentOf(10), 3u) << "three tokens later";
    clock_.Advance(std::chrono::seconds(60));
    EXPECT_EQ(sentOf(10 * icmpErrorBurst), icmpErrorBurst) << "a minute later";
}

}  // namespace
}  // namespace inet::testing
