// The retransmission time-out backs off: each time-out doubles the next, and
// an acknowledgement of a segment that was sent again keeps the backed-off
// time-out (which copy it answers is unknown, so it measures nothing); the
// next segment sent once and answered measures the path again.
#include <gtest/gtest.h>

#include "inet/testing/tcp_fixture.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

class TCPBackoffTest : public TCPTest {};

TEST_F(TCPBackoffTest, EachTimeoutDoublesTheNextAndAnAnsweredCopyKeepsIt) {
    // The fixture's timers run 100 times their length: the test runs the
    // retransmission timer itself, and its clock gives the round trips.
    auto conn = accept();
    ASSERT_EQ(conn->Write(Bytes(100, 'a')).N, 100u);
    Sent measured = sent();
    clock_.Advance(100ms);
    ackUpTo(measured.seq() + 100);
    ASSERT_EQ(StackInspector::View(*conn).rto, 300ms) << "one round trip of 100 ms";

    ASSERT_EQ(conn->Write(Bytes(100, 'b')).N, 100u);
    Sent first = sent();
    // The copies go out 1, 2 and 4 times the time-out after the one before.
    const platform::Duration spacing[] = {300ms, 600ms, 1200ms};
    for (platform::Duration wait : spacing) {
        auto v = StackInspector::View(*conn);
        EXPECT_TRUE(v.rtoArmed);
        EXPECT_EQ(v.rto, wait);
        clock_.Advance(wait);
        StackInspector::FireTCPTimer(*conn, 0);
        Sent again = sent();
        EXPECT_EQ(again.seq(), first.seq());
        EXPECT_EQ(again.data, Bytes(100, 'b'));
    }
    EXPECT_EQ(StackInspector::View(*conn).rto, 2400ms);

    // The copy is answered: the backed-off time-out stays, and the round
    // trip estimate is not touched.
    clock_.Advance(50ms);
    ackUpTo(first.seq() + 100);
    auto v = StackInspector::View(*conn);
    EXPECT_EQ(v.rto, 2400ms);
    EXPECT_EQ(v.srtt, 100ms);
    EXPECT_EQ(v.timeouts, 0);

    // A segment sent once and answered measures the path again.
    ASSERT_EQ(conn->Write(Bytes(100, 'c')).N, 100u);
    Sent next = sent();
    clock_.Advance(100ms);
    ackUpTo(next.seq() + 100);
    v = StackInspector::View(*conn);
    EXPECT_EQ(v.srtt, 100ms);
    EXPECT_EQ(v.rttvar, 37500us);
    EXPECT_EQ(v.rto, 250ms);
    while (device_->Pending() > 0) sent();
    conn->Abort();
    sent();
}

}  // namespace
}  // namespace inet::testing
