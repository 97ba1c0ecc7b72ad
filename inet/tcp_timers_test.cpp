// TCP timers and congestion control against a scripted peer: round-trip
// estimation, retransmission back-off and the limits on time-outs, fast
// retransmit and recovery with partial acknowledgements.
#include <future>
#include <gtest/gtest.h>

#include "inet/testing/tcp_fixture.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;
using V = StackInspector::TCPView;

Bytes bytes(size_t n) { return Bytes(n, 'z'); }

class TCPTimerTest : public TCPTest {};

TEST_F(TCPTimerTest, RoundTripEstimation) {
    struct Case {
        const char* Name;
        std::vector<platform::Duration> Samples;
        platform::Duration srtt, rttvar, rto;
    } cases[] = {
        {"first sample", {100ms}, 100ms, 50ms, 300ms},
        {"a short first sample meets the floor", {10ms}, 10ms, 5ms, 200ms},
        {"a second sample", {100ms, 200ms}, 112500us, 62500us, 362500us},
        {"a steady path comes down to the floor", {100ms, 100ms, 100ms, 100ms}, 100ms, 21093750ns, 200ms},
        {"a long one meets the ceiling", {50s}, 50s, 25s, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto conn = accept();
        for (auto r : c.Samples) {
            ASSERT_EQ(conn->Write(bytes(100)).N, 100u);
            Sent s = sent();
            clock_.Advance(r);
            ackUpTo(s.seq() + 100);
        }
        V v = StackInspector::View(*conn);
        EXPECT_EQ(v.srtt, c.srtt);
        EXPECT_EQ(v.rttvar, c.rttvar);
        EXPECT_EQ(v.rto, c.rto);
        conn->Abort();
        sent();
    }
}

TEST_F(TCPTimerTest, RetransmittedSegmentsAreNotTimed) {
    StackInspector::SetTCPTimers(*stack_, 0.001, 20ms);
    auto conn = accept();
    ASSERT_EQ(conn->Write(bytes(100)).N, 100u);
    Sent first = sent();
    Sent again = sent();  // after the first time-out (1 ms here)
    EXPECT_EQ(again.seq(), first.seq());
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    clock_.Advance(5s);
    ackUpTo(first.seq() + 100);
    EXPECT_EQ(StackInspector::View(*conn).srtt, 0ns) << "which copy was acknowledged is unknown";
    while (device_->Pending() > 0) sent();
    conn->Abort();
    sent();
}

TEST_F(TCPTimerTest, UnansweredSynEndsAtTheSixthTimeout) {
    StackInspector::SetTCPTimers(*stack_, 0.001, 20ms);  // 1 s is 1 ms
    auto dialing = std::async(std::launch::async, [&] { return stack_->DialTCP(peerIP, 443, 30s); });
    auto c = dialing.get();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrTimeout));
    // Sent at 0, 1, 3, 7, 15 and 31 (ms here, s really); the sixth time-out ends it.
    std::vector<Sent> syns;
    while (device_->Pending() > 0) syns.push_back(sent());
    ASSERT_EQ(syns.size(), 6u);
    for (const Sent& s : syns) {
        EXPECT_EQ(s.H.Flags, tcpSYN);
        EXPECT_EQ(s.seq(), syns[0].seq());
        EXPECT_EQ(s.H.MSS, 1460);
        EXPECT_EQ(s.H.WScale, 3);
    }
}

TEST_F(TCPTimerTest, UnansweredSynAckEndsAtTheSixthTimeout) {
    StackInspector::SetTCPTimers(*stack_, 0.001, 20ms);
    listener_ = stack_->ListenTCP(ourPort).value();
    send({.seq = peerISS, .flags = tcpSYN});
    auto conn = StackInspector::TCPConns(*stack_).at(0);
    ASSERT_TRUE(StackInspector::WaitFor(*conn, IsClosed));
    EXPECT_TRUE(StackInspector::View(*conn).err->Is(ErrTimeout));
    EXPECT_EQ(StackInspector::View(*conn).rto, 32s);
    int synAcks = 0;
    while (device_->Pending() > 0) {
        EXPECT_EQ(sent().H.Flags, tcpSYN | tcpACK);
        synAcks++;
    }
    EXPECT_EQ(synAcks, 6);
    EXPECT_EQ(StackInspector::pending(*stack_, *listener_), 0);
}

TEST_F(TCPTimerTest, EstablishedConnectionEndsAtTheNinthTimeout) {
    auto conn = accept();
    StackInspector::SetTCPTimers(*stack_, 0.001, 20ms);
    ASSERT_EQ(conn->Write(bytes(3000)).N, 3000u);
    Sent first = sent();
    Sent second = sent();
    Sent third = sent();
    EXPECT_EQ(third.seq() + third.data.size() - first.seq(), 3000u);

    // Four time-outs, each sending the first segment again (go back N with
    // a window of one segment) and doubling the time-out.
    for (int i = 0; i < 4; i++) {
        Sent again = sent();
        EXPECT_EQ(again.seq(), first.seq()) << i;
        EXPECT_EQ(again.data.size(), 1460u) << i;
    }
    EXPECT_GE(StackInspector::View(*conn).timeouts, 4);
    // An acknowledgement of new data resets the count.
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    ackUpTo(first.seq() + 1460);
    V v = StackInspector::View(*conn);
    EXPECT_EQ(v.timeouts, 0);
    while (device_->Pending() > 0) sent();

    // Silence: eight more time-outs send again, the ninth ends it. From 20 s
    // the time-out doubles to its ceiling.
    StackInspector::SetTCPTimers(*stack_, 0.001, 20ms);
    StackInspector::SetRTO(*conn, 20s);
    auto reading = std::async(std::launch::async, [&] {
        uint8_t b[1];
        return conn->Read(b);
    });
    ackUpTo(first.seq() + 1460);  // a duplicate: changes nothing, starts nothing
    // Restart the timer with the new time-out by acknowledging one byte.
    ackUpTo(first.seq() + 1461);
    ASSERT_TRUE(StackInspector::WaitFor(*conn, IsClosed));
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    v = StackInspector::View(*conn);
    EXPECT_EQ(v.rto, 60s);
    int resent = 0;
    while (device_->Pending() > 0) {
        Sent s = sent();
        if (s.seq() == first.seq() + 1461) resent++;
    }
    EXPECT_EQ(resent, 8);
}

TEST_F(TCPTimerTest, FastRetransmitAndRecovery) {
    auto conn = accept({2, 4, 0x03, 0xe8, 1, 3, 3, 7});  // MSS 1000: ten segments in the first window
    const uint32_t s0 = ourNxt_;
    ASSERT_EQ(conn->Write(bytes(10000)).N, 10000u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(sent().data.size(), 1000u);

    // The first segment is lost: duplicates follow. Two say nothing yet;
    // one carrying data, a window update and an old one do not count.
    ackUpTo(s0);
    ackUpTo(s0);
    sendData(bytes(10));
    ackUpTo(s0, 60000);
    ackUpTo(s0 - 1);
    quiet();
    V v = StackInspector::View(*conn);
    EXPECT_FALSE(v.recovering);

    // The third duplicate (the window as the update left it).
    ackUpTo(s0, 60000);
    Sent retransmitted = sent();
    EXPECT_EQ(retransmitted.seq(), s0);
    EXPECT_EQ(retransmitted.data.size(), 1000u);
    quiet();
    v = StackInspector::View(*conn);
    EXPECT_TRUE(v.recovering);
    EXPECT_EQ(v.ssthresh, 5000);
    EXPECT_EQ(v.cwnd, 8000);
    EXPECT_EQ(v.recover, s0 + 10000);

    // Each further duplicate inflates the window by a segment; new data goes
    // out once the window allows it.
    ASSERT_EQ(conn->Write(bytes(3000)).N, 3000u);
    quiet();
    ackUpTo(s0, 60000);
    ackUpTo(s0, 60000);
    quiet();
    EXPECT_EQ(StackInspector::View(*conn).cwnd, 10000);
    ackUpTo(s0, 60000);
    Sent fresh = sent();
    EXPECT_EQ(fresh.seq(), s0 + 10000);

    // A partial acknowledgement sends the next hole at once.
    ackUpTo(s0 + 3000, 60000);
    Sent hole = sent();
    EXPECT_EQ(hole.seq(), s0 + 3000);
    EXPECT_EQ(hole.data.size(), 1000u);
    v = StackInspector::View(*conn);
    EXPECT_TRUE(v.recovering);
    EXPECT_EQ(v.cwnd, 11000 - 3000 + 1000);
    while (device_->Pending() > 0) sent();

    // Everything up to the recovery point: recovery ends at ssthresh.
    ackUpTo(s0 + 10000, 60000);
    v = StackInspector::View(*conn);
    EXPECT_FALSE(v.recovering);
    EXPECT_EQ(v.cwnd, 5000);
    while (device_->Pending() > 0) sent();
    // Congestion avoidance: a segment's worth per window.
    ackUpTo(s0 + 11000, 60000);
    EXPECT_EQ(StackInspector::View(*conn).cwnd, 5200);
    while (device_->Pending() > 0) sent();
    ackUpTo(s0 + 13000, 60000);
    while (device_->Pending() > 0) sent();
    uint8_t their[10];
    EXPECT_EQ(conn->Read(their).value(), 10u);
    closeByPeer(*conn);
}

TEST_F(TCPTimerTest, DuplicatesOfDataSentBeforeATimeoutStartNoFastRetransmit) {
    auto conn = accept({2, 4, 0x03, 0xe8, 1, 3, 3, 7});
    const uint32_t s0 = ourNxt_;
    ASSERT_EQ(conn->Write(bytes(5000)).N, 5000u);
    for (int i = 0; i < 5; i++) sent();
    // The time-out, fired here rather than by a real timer: a timer's task
    // may still be sending when its segment arrives, and then the segments
    // of the next input wait for that task to send them.
    StackInspector::FireTCPTimer(*conn, 0);
    EXPECT_EQ(sent().seq(), s0);
    quiet();
    // The peer had the rest: its acknowledgement jumps, then the copies it
    // gets of the old segments draw duplicates.
    ackUpTo(s0 + 2000);
    while (device_->Pending() > 0) sent();
    for (int i = 0; i < 4; i++) ackUpTo(s0 + 2000);
    quiet();
    EXPECT_FALSE(StackInspector::View(*conn).recovering);
    ackUpTo(s0 + 5000);
    while (device_->Pending() > 0) sent();
    closeByPeer(*conn);
}

}  // namespace
}  // namespace inet::testing
