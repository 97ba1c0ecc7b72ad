// TCP data against a scripted peer: both directions with window scaling,
// out-of-order segments, the receive window closing and opening, zero-window
// probes, delayed acknowledgements and a writer waiting for room.
#include <future>
#include <gtest/gtest.h>
#include <algorithm>

#include "inet/testing/tcp_fixture.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;
using V = StackInspector::TCPView;

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + seed + i / 251);
    return b;
}

Bytes readExactly(TCPConn& c, size_t n) {
    Bytes got;
    while (got.size() < n) {
        uint8_t buf[8192];
        auto r = c.Read(std::span(buf, std::min(sizeof buf, n - got.size())));
        if (!r) break;
        got.insert(got.end(), buf, buf + *r);
    }
    return got;
}

class TCPDataTest : public TCPTest {
protected:
    // A new stack for the next case of a table.
    void fresh() {
        if (listener_) listener_->Close();
        listener_.reset();
        EXPECT_EQ(StackInspector::TCPSize(*stack_), 0u) << "the last case left a connection behind";
        reset();
        configure();
        learnPeer();
        StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    }
};

TEST_F(TCPDataTest, BothWaysWithWindowScaling) {
    auto c = accept();  // the peer scales by 7, MSS 1460
    const uint32_t start = ourNxt_;
    const Bytes out = pattern(20000);
    ASSERT_EQ(c->Write(out).N, out.size());

    // The initial window: ten segments.
    Bytes onWire;
    for (int i = 0; i < 10; i++) {
        Sent s = sent();
        EXPECT_EQ(s.seq(), start + onWire.size());
        EXPECT_EQ(s.data.size(), 1460u);
        EXPECT_EQ(s.H.Flags, tcpACK);
        onWire.insert(onWire.end(), s.data.begin(), s.data.end());
    }
    quiet();
    // Two acknowledged: slow start opens the window by one segment beyond
    // what was acknowledged.
    ackUpTo(start + 2920);
    EXPECT_EQ(StackInspector::View(*c).cwnd, 16060);
    for (int i = 0; i < 3; i++) {
        Sent s = sent();
        onWire.insert(onWire.end(), s.data.begin(), s.data.end());
    }
    quiet();
    ackUpTo(start + uint32_t(onWire.size()));
    Sent last;
    while (onWire.size() < out.size()) {
        last = sent();
        onWire.insert(onWire.end(), last.data.begin(), last.data.end());
    }
    EXPECT_EQ(last.H.Flags, tcpACK | tcpPSH) << "the segment with the buffer's last byte";
    EXPECT_EQ(onWire, out);
    ackUpTo(start + uint32_t(onWire.size()));
    quiet();
    EXPECT_EQ(StackInspector::View(*c).Buffered, 0u);

    // The peer's data: every second segment is acknowledged at once, with
    // our window scaled by 3.
    const Bytes in = pattern(3000, 1);
    sendData(Bytes(in.begin(), in.begin() + 1000));
    quiet();
    sendData(Bytes(in.begin() + 1000, in.begin() + 2000));
    Sent ack = sent();
    EXPECT_EQ(ack.ack(), peerNxt_);
    EXPECT_EQ(ack.H.Window, (262144 - 2000) >> 3);
    sendData(Bytes(in.begin() + 2000, in.end()));
    EXPECT_EQ(readExactly(*c, 3000), in);
    closeByPeer(*c);
}

TEST_F(TCPDataTest, OutOfOrderSegmentsAreKeptAndDeliveredInOrder) {
    struct Arrival {
        uint32_t Offset, Length;
        bool fin = false;
        std::optional<uint32_t> ack;  // the immediate acknowledgement, as an offset
    };
    struct Case {
        const char* Name;
        std::vector<Arrival> Arrivals;
        uint32_t Total;
    } cases[] = {
        {"a hole at the front", {{100, 100, false, 0}, {200, 100, false, 0}, {300, 100, false, 0}, {0, 100, false, 400}}, 400},
        {"reverse order", {{300, 100, false, 0}, {200, 100, false, 0}, {100, 100, false, 0}, {0, 100, false, 400}}, 400},
        {"duplicates",
         {{200, 100, false, 0}, {200, 100, false, 0}, {0, 100, false, {}}, {100, 100, false, 300}, {300, 100, false, {}}},
         400},
        {"overlaps with different starts",
         {{150, 100, false, 0}, {100, 120, false, 0}, {230, 170, false, 0}, {0, 110, false, 400}},
         400},
        {"a FIN out of order", {{100, 300, true, 0}, {0, 100, false, 401}}, 400},
        {"an old segment is acknowledged at once", {{0, 100, false, {}}, {100, 100, false, 200}, {0, 50, false, 200}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fresh();
        auto conn = accept();
        const uint32_t base = peerNxt_;
        const Bytes stream = pattern(c.Total, 3);
        bool fin = false;
        for (const auto& a : c.Arrivals) {
            Bytes data(stream.begin() + a.Offset, stream.begin() + a.Offset + a.Length);
            send({.seq = base + a.Offset, .ack = ourNxt_, .flags = uint8_t(tcpACK | (a.fin ? tcpFIN : 0))}, data);
            fin = fin || a.fin;
            if (a.ack) {
                expectAck(base + *a.ack, "arrival");
            } else {
                quiet();
            }
        }
        EXPECT_EQ(readExactly(*conn, c.Total), stream);
        EXPECT_EQ(StackInspector::View(*conn).OooPieces, 0u);
        if (fin) {
            EXPECT_EQ(StackInspector::View(*conn).state, TCPState::CloseWait);
            uint8_t b[1];
            EXPECT_TRUE(conn->Read(b).error().Is(platform::ErrEOF));
        }
        conn->Abort();
        EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);
    }
}

TEST_F(TCPDataTest, ReceiveWindowClosesAndOpens) {
    auto c = accept();
    // The peer fills the whole buffer.
    const Bytes chunk = pattern(1456);  // 180 chunks of 1456 bytes = 262080
    size_t given = 0;
    while (given + chunk.size() <= 262144) {
        sendData(chunk);
        given += chunk.size();
    }
    sendData(Bytes(chunk.begin(), chunk.begin() + (262144 - given)));
    // Every second segment was acknowledged; the last acknowledgement shows
    // the window closed. (The odd last one waits for its delayed ACK.)
    Sent lastAck{};
    while (device_->Pending() > 0) lastAck = sent();
    EXPECT_EQ(StackInspector::View(*c).Unread, 262144u);

    // A one-byte probe is not acceptable; the answer shows the closed window.
    send({.seq = peerNxt_, .ack = ourNxt_, .flags = tcpACK}, {'p'});
    Sent probeAck = sent();
    EXPECT_EQ(probeAck.ack(), peerNxt_);
    EXPECT_EQ(probeAck.H.Window, 0);

    // Reading less than 64 KiB announces nothing; 64 KiB reopens the window.
    EXPECT_EQ(readExactly(*c, 60000).size(), 60000u);
    quiet();
    EXPECT_EQ(readExactly(*c, 5536).size(), 5536u);
    Sent update = sent();
    EXPECT_EQ(update.ack(), peerNxt_);
    EXPECT_EQ(update.H.Window, 65536 >> 3);
    EXPECT_EQ(readExactly(*c, 262144 - 65536).size(), 262144u - 65536);
    Sent rest;
    while (device_->Pending() > 0) rest = sent();
    EXPECT_EQ(rest.H.Window, 262144 >> 3);
    closeByPeer(*c);
}

TEST_F(TCPDataTest, AcknowledgementOfASegmentToAClosedWindowIsTaken) {
    auto c = accept();
    const Bytes fill = pattern(262144);
    for (size_t at = 0; at < fill.size(); at += 1024)
        sendData(Bytes(fill.begin() + at, fill.begin() + at + 1024));
    while (device_->Pending() > 0) sent();
    // Our data goes out; the peer's answer carries data our closed window
    // cannot take, but its acknowledgement counts.
    ASSERT_EQ(c->Write(pattern(100)).N, 100u);
    Sent data = sent();
    send({.seq = peerNxt_, .ack = data.seq() + 100, .flags = tcpACK}, {'x'});
    expectAck(peerNxt_, "the closed window");
    EXPECT_EQ(StackInspector::View(*c).Buffered, 0u);
    EXPECT_EQ(readExactly(*c, fill.size()), fill);
    while (device_->Pending() > 0) sent();  // window updates
    closeByPeer(*c);
}

TEST_F(TCPDataTest, DataIsTakenOnlyWithAPlausibleAcknowledgement) {
    auto c = accept();  // the largest window the peer announced: 65535 << 7
    const uint32_t una = ourNxt_;
    ASSERT_EQ(c->Write(pattern(5)).N, 5u);
    EXPECT_EQ(sent().data.size(), 5u);
    const uint32_t largestWindow = 65535u << 7;
    struct Case {
        const char* Name;
        uint32_t ack;
        uint8_t flags;
        bool Taken;
    } cases[] = {
        {"acknowledges one byte never sent", una + 6, tcpACK, false},
        {"far beyond what was sent", una + 0x40000000, tcpACK, false},
        {"2^31 behind", una - 0x80000000u, tcpACK, false},
        {"just beyond the largest window behind", una - largestWindow - 1, tcpACK, false},
        {"a FIN with an impossible acknowledgement", una + 100, tcpACK | tcpFIN, false},
        {"old, the largest window behind", una - largestWindow, tcpACK, true},
        {"old", una - 100, tcpACK, true},
        {"nothing new", una, tcpACK, true},
        {"part of what was sent", una + 2, tcpACK, true},
        {"all that was sent", una + 5, tcpACK, true},
    };
    Bytes taken;
    uint8_t next = 'a';
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const V before = StackInspector::View(*c);
        send({.seq = peerNxt_, .ack = k.ack, .flags = uint8_t(k.flags | tcpPSH), .wnd = 65535}, {next});
        const V after = StackInspector::View(*c);
        if (k.Taken) {
            taken.push_back(next);
            peerNxt_++;
            EXPECT_EQ(after.rcvNxt, before.rcvNxt + 1);
            while (device_->Pending() > 0) sent();  // acknowledgements of taken data
        } else {
            // A challenge: the acknowledgement a real peer would expect
            // (one per tcpInvalidAnswerGap).
            Sent s = sent();
            EXPECT_EQ(s.H.Flags, tcpACK);
            EXPECT_EQ(s.seq(), before.sndNxt);
            EXPECT_EQ(s.ack(), peerNxt_);
            quiet();
            EXPECT_EQ(after.rcvNxt, before.rcvNxt);
            EXPECT_EQ(after.sndUna, before.sndUna);
            EXPECT_EQ(after.state, TCPState::Established);
            clock_.Advance(tcpInvalidAnswerGap);
        }
        next++;
    }
    EXPECT_EQ(StackInspector::View(*c).sndUna, una + 5);
    EXPECT_EQ(readExactly(*c, taken.size()), taken);
    while (device_->Pending() > 0) sent();  // the window update after reading
    closeByPeer(*c);
}

TEST_F(TCPDataTest, ZeroWindowProbes) {
    auto c = accept();
    StackInspector::SetTCPTimers(*stack_, 0.001, 20ms);
    ASSERT_EQ(c->Write(pattern(1000)).N, 1000u);
    Sent first = sent();
    const uint32_t una = first.seq() + 1000;
    clock_.Advance(1s);  // a round trip of 1 s: the time-out starts at 3 s (3 ms here)
    ackUpTo(una, 0);    // everything taken, and the window closed
    const Bytes more = pattern(500, 9);
    ASSERT_EQ(c->Write(more).N, 500u);

    // The peer answers every probe with a closed window: probing goes on
    // past the time-out limit.
    for (int i = 0; i < 12; i++) {
        Sent probe = sent();
        ASSERT_EQ(probe.seq(), una) << "probe " << i;
        ASSERT_EQ(probe.data, Bytes{more[0]}) << "probe " << i;
        ackUpTo(una, 0);
    }
    EXPECT_NE(StackInspector::View(*c).state, TCPState::Closed);

    // Silence: the connection ends after the limit.
    auto reading = std::async(std::launch::async, [&] {
        uint8_t b[1];
        return c->Read(b);
    });
    ASSERT_TRUE(StackInspector::WaitFor(*c, IsClosed));
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    EXPECT_EQ(r.error().Message(), "inet: timed out");
    auto w = c->Write(pattern(1));
    EXPECT_TRUE(w.Err.error().Is(ErrTimeout));
}

TEST_F(TCPDataTest, ZeroWindowOpensAgain) {
    auto c = accept();
    StackInspector::SetTCPTimers(*stack_, 0.01, 20ms);
    ASSERT_EQ(c->Write(pattern(1000)).N, 1000u);
    const uint32_t una = sent().seq() + 1000;
    clock_.Advance(1s);
    ackUpTo(una, 0);
    const Bytes more = pattern(3000, 9);
    ASSERT_EQ(c->Write(more).N, 3000u);
    Sent probe = sent();
    EXPECT_EQ(probe.seq(), una);
    EXPECT_EQ(probe.data.size(), 1u);
    // The window opens: everything goes out, from the probe's byte on. (A
    // slow test may see a segment twice, sent again after a time-out.)
    ackUpTo(una, 65535);
    Bytes got(more.size());
    std::vector<bool> have(more.size());
    while (std::count(have.begin(), have.end(), true) < int(more.size())) {
        Sent s = sent();
        ASSERT_TRUE(s.seq() - una + s.data.size() <= more.size());
        std::copy(s.data.begin(), s.data.end(), got.begin() + (s.seq() - una));
        std::fill(have.begin() + (s.seq() - una), have.begin() + (s.seq() - una + s.data.size()), true);
    }
    EXPECT_EQ(got, more);
    ackUpTo(una + 3000);
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    while (device_->Pending() > 0) sent();
    closeByPeer(*c);
}

TEST_F(TCPDataTest, DelayedAcknowledgement) {
    // The fixture's timers run 100 times their length, so the delayed
    // acknowledgement never comes on its own while the test looks; the test
    // runs its timer when it wants it.
    auto c = accept();
    // One segment: not acknowledged at once, but when the timer runs.
    sendData(pattern(100));
    quiet();
    EXPECT_EQ(StackInspector::View(*c).ackPending, 1);
    StackInspector::FireTCPTimer(*c, 2);
    expectAck(peerNxt_, "the delayed acknowledgement");

    // Two in a row: at once.
    sendData(pattern(100));
    quiet();
    sendData(pattern(100));
    expectAck(peerNxt_, "the second segment");

    // Data of ours carries the acknowledgement instead.
    sendData(pattern(100));
    ASSERT_EQ(c->Write(pattern(10)).N, 10u);
    Sent data = sent();
    EXPECT_EQ(data.ack(), peerNxt_);
    EXPECT_EQ(StackInspector::View(*c).ackPending, 0);
    ackUpTo(data.seq() + 10);
    readExactly(*c, 400);
    closeByPeer(*c);
}

TEST_F(TCPDataTest, ReadersWakeForPushOrSoonAfter) {
    auto c = accept();
    // Without PSH the wake is held, and comes when the receive timer runs
    // all the same.
    sendData(pattern(100), tcpACK);
    EXPECT_TRUE(StackInspector::View(*c).WakeHeld);
    StackInspector::FireTCPTimer(*c, 2);
    EXPECT_FALSE(StackInspector::View(*c).WakeHeld);
    // With PSH, or with a quarter of the buffer waiting, at once.
    sendData(pattern(100), tcpACK | tcpPSH);
    EXPECT_FALSE(StackInspector::View(*c).WakeHeld);
    for (int i = 0; i < 45; i++) sendData(pattern(1460), tcpACK);
    EXPECT_FALSE(StackInspector::View(*c).WakeHeld);
    EXPECT_EQ(readExactly(*c, 200 + 45 * 1460).size(), 200u + 45 * 1460);
    while (device_->Pending() > 0) sent();
    closeByPeer(*c);
}

TEST_F(TCPDataTest, WriteWaitsForRoomInTheSendBuffer) {
    auto c = accept();
    const Bytes out = pattern(300000);
    auto writing = std::async(std::launch::async, [&] { return c->Write(out); });
    Bytes onWire;
    const uint32_t start = ourNxt_;
    for (int i = 0; i < 10; i++) {
        Sent s = sent();
        onWire.insert(onWire.end(), s.data.begin(), s.data.end());
    }
    // Nothing is acknowledged yet, so 300000 bytes cannot all be buffered.
    EXPECT_NE(writing.wait_for(0s), std::future_status::ready);
    // The peer acknowledges each segment as it comes.
    while (onWire.size() < out.size()) {
        ackUpTo(start + uint32_t(onWire.size()));
        Sent s = sent();
        onWire.insert(onWire.end(), s.data.begin(), s.data.end());
    }
    auto w = writing.get();
    EXPECT_EQ(w.N, out.size());
    EXPECT_TRUE(w.Err);
    EXPECT_EQ(onWire, out);
    ackUpTo(start + uint32_t(onWire.size()));
    while (device_->Pending() > 0) sent();
    closeByPeer(*c);
}

}  // namespace
}  // namespace inet::testing
