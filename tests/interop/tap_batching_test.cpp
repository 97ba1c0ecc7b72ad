// The frame path over TAP stays batched: a stream moved between the stack and
// the Linux kernel costs a bounded number of device reads and writes per MiB,
// and of wake-ups of the device's transmit writer. One system call per
// 1,500-byte frame is some 720 per MiB each way; with the device's offloads
// one read or write carries up to 45 frames. Counts, not times: they hold on
// a loaded machine, and they fail when the batching is lost (offloads not
// asked for, a run of segments no longer joined, a read per frame again, the
// writer woken for each acknowledgement).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "host/kernel/device.h"
#include "inet/tcp_conn.h"
#include "tests/interop/linux_tcp_peer.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t mib = 16;
constexpr uint64_t bytes = mib << 20;
// A read carries what Linux joined: some 20 calls per MiB, whatever the
// load. A write carries the run of segments queued when the transmit ring's
// writer comes round, which is shorter the slower the stack is beside the
// writer: some 55 calls per MiB here, up to 450 under ThreadSanitizer; one
// write per frame is 720.
constexpr double mostReadsPerMiB = 150, mostWritesPerMiB = 600;
// The stack's acknowledgements of the frames of one read wake the transmit
// ring's writer once, after the last of them: some 10 wakes per MiB. Woken
// for each, an idle writer was woken up to 360 times per MiB (fewer when
// the stack is slow beside it and it seldom sleeps).
constexpr double mostAnswerWakesPerMiB = 100;

struct Moved {
    uint64_t Bytes = 0;
    host::kernel::DeviceCalls Calls;  // during the transfer
};

// The stack dials a Linux peer and the bytes go one way.
Moved transfer(bool stackSends) {
    Moved m;
    auto tap = TapStack::Make("10.83.0.1/24", "10.83.0.2/24");
    if (!tap) {
        ADD_FAILURE() << tap.error().Message();
        return m;
    }
    auto peer = LinuxTCPPeer::Start((*tap)->Linux().Name(), LinuxTCPPeer::Role::Listen, "10.83.0.1", 5204,
                                    stackSends ? 0 : bytes, 1, LinuxTCPPeer::Digest::None);
    if (!peer || !(*peer)->WaitListening()) {
        ADD_FAILURE() << "the Linux peer did not listen";
        return m;
    }
    auto conn = (*tap)->Stack().DialTCP(inet::IPAddr(10, 83, 0, 1), 5204, 10s);
    if (!conn) {
        ADD_FAILURE() << conn.error().Message();
        return m;
    }
    const auto before = host::kernel::DeviceCallCounts();
    std::vector<uint8_t> buf(1 << 18, 0x5a);
    if (stackSends) {
        for (uint64_t left = bytes; left > 0;) {
            auto piece = std::span(buf).first(std::min<uint64_t>(left, buf.size()));
            if (!(*conn)->Write(piece).Err) break;
            left -= piece.size();
        }
    }
    (*conn)->CloseWrite();
    while (auto r = (*conn)->Read(buf)) m.Bytes += *r;
    auto report = (*peer)->Finish();
    const auto after = host::kernel::DeviceCallCounts();
    (*conn)->Close();
    if (report && stackSends) m.Bytes = report->Received;
    m.Calls = {after.Reads - before.Reads, after.Writes - before.Writes, after.WriterWakes - before.WriterWakes};
    return m;
}

TEST(TapBatching, AStreamCostsFewDeviceCallsPerMiB) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for TAP devices and network namespaces";
    const struct {
        const char* Name;
        bool StackSends;
    } cases[] = {{"stack to Linux", true}, {"Linux to stack", false}};
    for (const auto& c : cases) {
        const Moved m = transfer(c.StackSends);
        ASSERT_EQ(m.Bytes, bytes) << c.Name;
        // The direction that carries the data: its calls carry many frames.
        const double dataCalls = double(c.StackSends ? m.Calls.Writes : m.Calls.Reads) / mib;
        const double otherCalls = double(c.StackSends ? m.Calls.Reads : m.Calls.Writes) / mib;
        RecordProperty(std::string(c.Name) + " data calls per MiB", int(dataCalls));
        RecordProperty(std::string(c.Name) + " acknowledgement calls per MiB", int(otherCalls));
        const double wakes = double(m.Calls.WriterWakes) / mib;
        RecordProperty(std::string(c.Name) + " writer wakes per MiB", int(wakes));
        EXPECT_LT(dataCalls, c.StackSends ? mostWritesPerMiB : mostReadsPerMiB) << c.Name << ": " << m.Calls.Reads << " reads and " << m.Calls.Writes
                                              << " writes for " << mib << " MiB";
        // The acknowledgements the other way: one per frame at most (one
        // per two, as the stack and Linux send them).
        EXPECT_LT(otherCalls, 730) << c.Name << ": " << m.Calls.Reads << " reads and " << m.Calls.Writes << " writes";
        if (!c.StackSends) {
            EXPECT_LT(wakes, mostAnswerWakesPerMiB) << c.Name << ": " << m.Calls.WriterWakes << " writer wakes for "
                                                    << m.Calls.Reads << " reads";
        }
    }
}

}  // namespace
}  // namespace interop
