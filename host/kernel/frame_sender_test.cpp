/*
 * Drives FrameSender over real descriptors: a SEQPACKET pair, where each frame arrives as its own
 * message, and a pipe, which is not a socket. Frames are filled with their own number, so the
 * bytes read back show which frame came and in what order. Reads on the far side do not wait, so a
 * frame that was not sent shows up as a failed check, not as a hang.
 */
#include "host/kernel/frame_sender.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace host::kernel {
namespace {

std::vector<uint8_t> frameOf(size_t length, int n) { return std::vector<uint8_t>(length, uint8_t(n)); }

struct SocketPair {
    int Fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Fd), 0); }
    ~SocketPair() {
        close(Fd[0]);
        close(Fd[1]);
    }
    // The next frame on the far side, empty when none waits.
    std::vector<uint8_t> Next() {
        std::vector<uint8_t> b(4096);
        const ssize_t n = recv(Fd[1], b.data(), b.size(), MSG_DONTWAIT);
        // An empty queue (-1) and a closed peer (0) both become an empty vector, which is what
        // ends the draining loop below.
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
};

TEST(FrameSender, FramesGoOutWholeAndInOrderOnceFlushedOrWhenTheBatchIsFull) {
    SocketPair s;
    FrameSender sender(s.Fd[0], 3);
    // The lengths are 60, 67, 74 and 81, so a frame that was split or joined to its neighbour
    // would not compare equal.
    for (int i = 0; i < 4; i++) sender.Add(frameOf(60 + size_t(i) * 7, i));
    // The fourth frame sent the first three.
    EXPECT_EQ(sender.Queued(), 1u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(s.Next(), frameOf(60 + size_t(i) * 7, i)) << i;
    EXPECT_TRUE(s.Next().empty()) << "the fourth waits for Flush";
    sender.Flush();
    EXPECT_EQ(s.Next(), frameOf(81, 3));
    EXPECT_EQ(sender.Queued(), 0u);
}

TEST(FrameSender, AFarSideWithoutRoomDropsFramesWithoutHoldingTheSender) {
    SocketPair s;
    int small = 4096;
    ASSERT_EQ(setsockopt(s.Fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    FrameSender sender(s.Fd[0]);
    constexpr int frames = 40;
    // Forty frames stay under the default limit of 64, so nothing goes out before the Flush below.
    for (int i = 0; i < frames; i++) sender.Add(frameOf(1000, i));
    sender.Flush();  // returns: it never waits
    int got = 0;
    for (auto f = s.Next(); !f.empty(); f = s.Next()) {
        // Nobody reads during Flush, so the buffer does not empty meanwhile and the frames that
        // fit are the earliest ones.
        ASSERT_EQ(f, frameOf(1000, got)) << "the frames that went are the first, in order";
        got++;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, frames) << "a 4 KiB socket buffer took all 40 KB";
    // Room again: the next batch goes out.
    sender.Add(frameOf(100, 99));
    sender.Flush();
    EXPECT_EQ(s.Next(), frameOf(100, 99));
}

TEST(FrameSender, ADescriptorThatIsNoSocketTakesOneFrameAWrite) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    FrameSender sender(p[1]);
    sender.Add(frameOf(10, 1));
    sender.Add(frameOf(20, 2));
    sender.Flush();
    std::vector<uint8_t> got(64);
    // A pipe keeps no message borders, so the two writes are read back as 10 + 20 = 30 bytes.
    ASSERT_EQ(read(p[0], got.data(), got.size()), 30);
    got.resize(30);
    auto want = frameOf(10, 1);
    const auto second = frameOf(20, 2);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace host::kernel
