/*
 * Drives the network calls against a socket pair: one socket is registered as the device and used
 * through its handle, while the test plays the wire on the other with plain send and recv. The
 * fixture closes both after each test and checks that no descriptor is left over.
 */
#include "sdk/zem/network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/kernel/device.h"
#include "host/kernel/testing/open_fds.h"
#include "sdk/zem/channel.h"

namespace zem {
namespace {

using host::kernel::testing::OpenDescriptors;

// A device whose other end (the wire) the test holds.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = OpenDescriptors();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        // The descriptor number serves as the handle. dev_ owns it from here on, so TearDown
        // closes it even if a later step of the setup fails.
        dev_.Reset(static_cast<Handle>(sv[0]));
        wire_ = sv[1];
        info_.MAC = {0x02, 0x00, 0x0a, 0x1b, 0x2c, 0x3d};
        info_.MTU = 1400;
        info_.Kind = std::to_underlying(Kind::Wireless);
        ASSERT_TRUE(host::kernel::RegisterDevice(sv[0], info_));
    }
    void TearDown() override {
        dev_.Reset();
        // Negative when a test has already closed the wire itself.
        if (wire_ >= 0) close(wire_);
        EXPECT_EQ(OpenDescriptors(), before_);
    }

    OwnedHandle dev_;
    int wire_ = -1;
    host::kernel::DeviceInfo info_;
    int before_ = 0;
};

TEST_F(NetworkTest, InfoTravelsWithTheDevice) {
    auto info = Info(dev_.Get());
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->MAC, info_.MAC);
    EXPECT_EQ(info->MTU, 1400);
    EXPECT_EQ(info->Kind, std::to_underlying(Kind::Wireless));
}

TEST_F(NetworkTest, FramesBothWays) {
    std::vector<uint8_t> frame(60, 0xab);
    ASSERT_TRUE(Send(dev_.Get(), frame));
    std::vector<uint8_t> buf(2000);
    ASSERT_EQ(recv(wire_, buf.data(), buf.size(), 0), 60);

    // The frame sent above went the other way, so nothing waits here, and Recv must say so instead
    // of blocking.
    auto none = Recv(dev_.Get(), buf);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrShouldWait));

    // The frame may arrive before or after RecvWait first looks, and both orders must deliver it.
    // The jthread joins at the end of the test, before TearDown closes the wire.
    std::jthread peer([w = wire_] {
        std::vector<uint8_t> in(1514, 0xcd);
        (void)send(w, in.data(), in.size(), 0);
    });
    auto n = RecvWait(dev_.Get(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1514u);
    EXPECT_EQ(buf[1513], 0xcd);
}

TEST_F(NetworkTest, OversizedFrameAndLostWire) {
    std::vector<uint8_t> big(1514, 1);
    ASSERT_EQ(send(wire_, big.data(), big.size(), 0), 1514);
    std::vector<uint8_t> small(100);
    // A frame of 1514 bytes does not fit into 100, and must give an error instead of a shortened
    // frame.
    auto tooBig = Recv(dev_.Get(), small);
    ASSERT_FALSE(tooBig);
    EXPECT_TRUE(tooBig.error().Is(ErrBufferTooSmall));

    close(wire_);
    // Keeps TearDown from closing the number again, when it could already name another descriptor.
    wire_ = -1;
    // Getting ErrPeerClosed here also shows that the oversized frame is no longer queued;
    // otherwise ErrBufferTooSmall would come back.
    auto gone = RecvWait(dev_.Get(), small);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrPeerClosed));
}

TEST_F(NetworkTest, OtherObjectsAreNotDevices) {
    auto ends = NewChannel();
    ASSERT_TRUE(ends);
    OwnedHandle a(ends->first), b(ends->second);
    std::vector<uint8_t> frame(60, 0);
    auto info = Info(a.Get());
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().Is(ErrWrongType));
    auto send = Send(a.Get(), frame);
    ASSERT_FALSE(send);
    EXPECT_TRUE(send.error().Is(ErrWrongType));
    auto recv = Recv(noHandle, frame);
    ASSERT_FALSE(recv);
    EXPECT_TRUE(recv.error().Is(ErrBadHandle));

    // Closing a device forgets it: the next object with the same number is not one.
    Handle number = dev_.Get();
    dev_.Reset();
    auto reused = NewChannel();
    ASSERT_TRUE(reused);
    OwnedHandle c(reused->first), d(reused->second);
    // New descriptors take the lowest free number, so one end of the new channel should get the
    // one just freed. Without that reuse the check below would not test a stale registration.
    ASSERT_TRUE(c.Get() == number || d.Get() == number);
    auto stale = Info(number);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().Is(ErrWrongType));
}

}  // namespace
}  // namespace zem
