/*
 * Exercises the wires with real descriptors: the in-process cable, batched reads, the user-mode
 * NAT and a Linux TAP device. Most tests write a raw Ethernet frame into one device end and use
 * receive() to see what comes out at the other. The TAP test skips itself where the interface
 * cannot be opened.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "host/kernel/frame_batch.h"
#include "host/wire/cable.h"
#include "host/wire/slirp.h"
#include "host/wire/tap.h"

namespace host::wire {
namespace {

// Waits up to five seconds for one frame on a device descriptor.
std::vector<uint8_t> receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives an empty vector, so a missing frame shows up as a failed comparison and not
    // as a hang.
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<uint8_t> buf(2048);
    auto n = ReadFrame(fd, buf);
    buf.resize(n ? *n : 0);
    return buf;
}

TEST(Cable, CarriesFramesBothWays) {
    auto cable = Cable::New().value();
    DeviceEnd a = cable->TakeA(), b = cable->TakeB();
    EXPECT_NE(a.Info.MAC, b.Info.MAC);
    EXPECT_EQ(a.Info.MTU, 1500);
    std::vector<uint8_t> frame(60, 0xab);
    ASSERT_TRUE(WriteFrame(a.FD.Get(), frame));
    EXPECT_EQ(receive(b.FD.Get()), frame);
    // The largest frame for an MTU of 1500: 14 bytes of Ethernet header plus 1500 of payload.
    frame.assign(1514, 0xcd);
    ASSERT_TRUE(WriteFrame(b.FD.Get(), frame));
    EXPECT_EQ(receive(a.FD.Get()), frame);
}

TEST(FrameBatch, TakesWhatIsQueuedInOrderAndThenTheClose) {
    // More frames than one call takes, of different sizes: every one comes
    // in order and whole, an empty queue reads as none, and the peer's close
    // comes only with or after the frames it sent before it.
    auto pipe = FramePipe().value();
    std::vector<std::vector<uint8_t>> sent;
    constexpr size_t slots = 4;
    // 13 frames for a batch of 4 slots, so several reads are needed and the count is no multiple
    // of the batch.
    for (size_t i = 0; i < slots * 3 + 1; i++) {
        // Sizes grow by 37 from 60 to 504 bytes, and each frame is filled with its own index, so a
        // swapped, cut or merged frame breaks the comparison.
        sent.emplace_back(60 + i * 37 % 1455, uint8_t(i));
        ASSERT_TRUE(WriteFrame(pipe[0].Get(), sent.back()));
    }
    host::kernel::FrameBatch batch(slots);
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
        const auto read = batch.Read(pipe[1].Get());
        ASSERT_EQ(read.Error, 0);
        ASSERT_FALSE(read.Closed);
        if (read.Frames == 0) break;
        for (size_t i = 0; i < read.Frames; i++) got.emplace_back(batch.Frame(i).begin(), batch.Frame(i).end());
    }
    EXPECT_EQ(got, sent);
    ASSERT_TRUE(WriteFrame(pipe[0].Get(), sent[0]));
    // Assigning an empty Fd closes the writing end while the frame is still queued.
    pipe[0] = Fd();
    auto last = batch.Read(pipe[1].Get());
    ASSERT_EQ(last.Frames, 1u) << "the frame sent before the close";
    if (!last.Closed) last = batch.Read(pipe[1].Get());
    EXPECT_TRUE(last.Closed);
}

TEST(Cable, ImpairsEachDirectionOnItsOwn) {
    Impairment drop;
    // Loss is a fraction, so 1 drops every frame.
    drop.Loss = 1;
    auto cable = Cable::New(drop, {}).value();
    DeviceEnd a = cable->TakeA(), b = cable->TakeB();
    std::vector<uint8_t> frame(60, 1);
    WriteFrame(a.FD.Get(), frame);
    WriteFrame(b.FD.Get(), frame);
    EXPECT_EQ(receive(a.FD.Get()), frame);  // b to a is clean
    pollfd p{b.FD.Get(), POLLIN, 0};
    // Nothing may arrive within 100 ms. This frame was written before the one already received in
    // the other direction.
    EXPECT_EQ(::poll(&p, 1, 100), 0);       // a to b loses everything
}

// An ARP request for the gateway 10.0.2.2 from 10.0.2.15.
std::vector<uint8_t> arpRequest(const MacAddress& mac) {
    // 14 bytes of Ethernet header and 28 of ARP. The target MAC at offset 32 stays zero, being
    // what the request asks for.
    std::vector<uint8_t> f(42, 0);
    std::memset(f.data(), 0xff, 6);
    std::memcpy(f.data() + 6, mac.data(), 6);
    f[12] = 0x08, f[13] = 0x06;
    // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4, operation 1
    // (request).
    const uint8_t arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    std::memcpy(f.data() + 14, arp, 8);
    std::memcpy(f.data() + 22, mac.data(), 6);
    const uint8_t spa[4] = {10, 0, 2, 15}, tpa[4] = {10, 0, 2, 2};
    std::memcpy(f.data() + 28, spa, 4);
    std::memcpy(f.data() + 38, tpa, 4);
    return f;
}

TEST(SlirpWire, GatewayAnswersAddressResolution) {
    auto wire = SlirpWire::Start({}).value();
    DeviceEnd dev = wire->Take();
    // Crosses the whole path: pipe, loop thread, out_ impairer and NAT, with the reply coming back
    // through in_.
    ASSERT_TRUE(WriteFrame(dev.FD.Get(), arpRequest(dev.Info.MAC)));
    auto reply = receive(dev.FD.Get());
    ASSERT_GE(reply.size(), 42u);
    EXPECT_EQ(reply[12], 0x08);
    EXPECT_EQ(reply[13], 0x06);
    EXPECT_EQ(reply[21], 2);  // ARP reply
    const uint8_t gateway[4] = {10, 0, 2, 2};
    // In a reply the sender is the gateway, so its address stands at offset 28 and the asker's MAC
    // at 32.
    EXPECT_EQ(std::memcmp(reply.data() + 28, gateway, 4), 0);
    EXPECT_EQ(std::memcmp(reply.data() + 32, dev.Info.MAC.data(), 6), 0);
}

TEST(TapWire, OpensOrExplainsWhy) {
    auto wire = TapWire::Open("ztwiretest0");
    // Opening a TAP needs /dev/net/tun and the right to use it, which a test machine may lack.
    if (!wire) GTEST_SKIP() << "TAP is not available here: " << wire.error().Message();
    DeviceEnd dev = (*wire)->Take();
    EXPECT_TRUE(dev.FD.Valid());
    // 28 characters, while IFNAMSIZ allows 15 and a terminating zero; openTap refuses the name
    // before it opens anything.
    EXPECT_FALSE(TapWire::Open("name-much-too-long-for-linux"));
}

}  // namespace
}  // namespace host::wire
