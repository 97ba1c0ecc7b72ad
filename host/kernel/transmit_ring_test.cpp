#include "host/kernel/transmit_ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host/kernel/calls.h"
#include "host/kernel/codes.h"
#include "host/kernel/device.h"

namespace host::kernel {
namespace {

std::vector<uint8_t> frameNumbered(int n) { return std::vector<uint8_t>(60, uint8_t(n)); }

int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(TransmitRing, FramesGoOutInOrderAndAFullRingHoldsItsSenders) {
    // A wire with room for a few frames only, read only once everything has
    // been sent: the writer stalls, the four slots fill, and the senders
    // must wait for room rather than drop or overwrite frames.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int frames = 200;
    {
        TransmitRing ring(sv[0], 64, 4);
        std::thread sender([&] {
            for (int i = 0; i < frames; i++) ASSERT_EQ(ring.Send(frameNumbered(i)), 0) << i;
        });
        for (int i = 0; i < frames; i++) {
            uint8_t got[128];
            ASSERT_EQ(read(sv[1], got, sizeof got), 60) << i;
            ASSERT_EQ(got[0], uint8_t(i));
            ASSERT_EQ(got[59], uint8_t(i));
        }
        sender.join();
        EXPECT_EQ(ring.Send(std::vector<uint8_t>(65)), ErrInvalidArgs) << "longer than a slot";
        ring.Stop();
        EXPECT_EQ(ring.Send(frameNumbered(0)), ErrBadHandle) << "sent after the ring stopped";
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(TransmitRing, FramesQueuedWithoutAWakeGoOutOnceWokenOrWhenTheRingFills) {
    // A receive task queues its answers to a batch without waking the
    // writer and wakes it once at the end; a batch longer than the ring must
    // not leave its sender waiting for room that only the sleeping writer
    // can make.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    constexpr int slots = 4, batch = 3 * slots;
    {
        TransmitRing ring(sv[0], 64, slots);
        std::vector<uint8_t> got(128);
        auto next = [&] { return read(sv[1], got.data(), got.size()) == 60 ? int(got[0]) : -1; };
        // The first frame after a quiet spell is written by its sender.
        ASSERT_EQ(ring.Send(frameNumbered(0)), 0);
        ASSERT_EQ(next(), 0);
        auto sending = std::async(std::launch::async, [&] {
            for (int i = 1; i <= batch; i++)
                if (ring.Send(frameNumbered(i), false) != 0) return false;
            ring.Wake();
            return true;
        });
        if (sending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ring.Stop();  // lets the sender go
            FAIL() << "a full ring of frames queued without a wake held its sender";
        }
        EXPECT_TRUE(sending.get());
        for (int i = 1; i <= batch; i++) ASSERT_EQ(next(), i);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(TransmitRing, ClosingTheDeviceEndsItsWriter) {
    // A pipe stands for a TAP descriptor: frames go out through the ring.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_TRUE(RegisterDevice(p[1], DeviceInfo{}));
    const int before = threadCount();
    for (int i = 0; i < 3; i++) {
        auto f = frameNumbered(i);
        ASSERT_EQ(NetSend(uint64_t(p[1]), reinterpret_cast<uint64_t>(f.data()), f.size()), 0);
    }
    for (int i = 0; i < 3; i++) {
        uint8_t got[60];
        ASSERT_EQ(read(p[0], got, sizeof got), 60);
        EXPECT_EQ(got[0], uint8_t(i));
    }
    EXPECT_EQ(threadCount(), before + 1) << "one writer for the device";
    ASSERT_EQ(HandleClose(uint64_t(p[1])), 0);
    EXPECT_EQ(threadCount(), before) << "the writer ended with the handle";
    uint8_t end;
    EXPECT_EQ(read(p[0], &end, 1), 0) << "nothing holds the device open";
    close(p[0]);
}

}  // namespace
}  // namespace host::kernel
