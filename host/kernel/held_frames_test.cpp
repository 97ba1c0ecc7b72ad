// A socket device (a wire behind a SEQPACKET socket) holds the frames sent
// on it while its receive task hands out the frames of one read, and sends
// them together when the task reads again or waits.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/device.h"

namespace host::kernel {
namespace {

std::vector<uint8_t> frameNumbered(int n) { return std::vector<uint8_t>(60, uint8_t(n)); }

class SocketDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd_), 0);
        ASSERT_TRUE(RegisterDevice(fd_[0], DeviceInfo{}));
    }
    void TearDown() override {
        if (fd_[0] >= 0) HandleClose(uint64_t(fd_[0]));
        close(fd_[1]);
    }
    // The wire's end sends the device a frame.
    void arrive(int n) { ASSERT_EQ(send(fd_[1], frameNumbered(n).data(), 60, 0), 60); }
    int64_t receiveOne() {
        uint8_t b[128];
        return NetRecv(uint64_t(fd_[0]), reinterpret_cast<uint64_t>(b), sizeof b);
    }
    int64_t sendNumbered(int n) {
        const auto f = frameNumbered(n);
        return NetSend(uint64_t(fd_[0]), reinterpret_cast<uint64_t>(f.data()), f.size());
    }
    // The next frame the wire's end got, -1 when none waits.
    int onWire() {
        uint8_t b[128];
        return recv(fd_[1], b, sizeof b, MSG_DONTWAIT) == 60 ? b[0] : -1;
    }
    int fd_[2] = {-1, -1};
};

TEST_F(SocketDevice, AnswersToABatchGoOutInOrderWhenTheReceiverReadsAgain) {
    arrive(1);
    arrive(2);
    ASSERT_EQ(receiveOne(), 60);  // the read took both
    ASSERT_EQ(sendNumbered(10), 0);
    // Another task's frame joins the held ones rather than pass them.
    std::thread([&] { EXPECT_EQ(sendNumbered(11), 0); }).join();
    EXPECT_EQ(onWire(), -1) << "answers wait for the end of the batch";
    ASSERT_EQ(receiveOne(), 60);
    ASSERT_EQ(sendNumbered(12), 0);
    EXPECT_EQ(receiveOne(), ErrShouldWait);
    EXPECT_EQ(onWire(), 10);
    EXPECT_EQ(onWire(), 11);
    EXPECT_EQ(onWire(), 12);
    ASSERT_EQ(sendNumbered(13), 0);
    EXPECT_EQ(onWire(), 13) << "outside a batch a frame goes at once";
}

TEST_F(SocketDevice, AWaitSendsTheHeldFramesAndAForgottenDeviceDropsThem) {
    arrive(1);
    ASSERT_EQ(receiveOne(), 60);
    ASSERT_EQ(sendNumbered(10), 0);
    EXPECT_EQ(ObjectWait(uint64_t(fd_[0]), 0, 0), ErrTimedOut);
    EXPECT_EQ(onWire(), 10) << "sent before the wait";

    arrive(2);
    ASSERT_EQ(receiveOne(), 60);
    ASSERT_EQ(sendNumbered(11), 0);
    // The device is closed while its receiver holds a frame, and its number
    // goes to a new socket: the frame must not reach that one.
    const int number = fd_[0];
    ASSERT_EQ(HandleClose(uint64_t(number)), 0);
    int again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, again), 0);
    fd_[0] = again[0];
    EXPECT_EQ(again[0], number) << "the lowest free number is taken again";
    WakeHeldWriters();
    uint8_t b[128];
    EXPECT_LT(recv(again[1], b, sizeof b, MSG_DONTWAIT), 0) << "a held frame went to a stranger";
    close(again[1]);
}

}  // namespace
}  // namespace host::kernel
