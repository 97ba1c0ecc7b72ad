// The kernel interface across real process boundaries: handles that move
// between processes, closing processes, memory shared between two.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "host/kernel/testing/open_fds.h"
#include "host/spawn/testing/test_child.h"
#include "sdk/zem/zem.h"

namespace zem {
namespace {

using host::kernel::testing::OpenDescriptors;
using host::spawn::Program;
using host::spawn::Spawn;
using host::spawn::testing::TestChild;

// Returns a failure as text, so that a failed comparison in the caller shows the kernel error's
// message.
std::string readText(Channel ch) {
    std::array<uint8_t, 256> buf{};
    auto n = ReadWait(ch, buf);
    if (!n) return "error: " + n.error().Message();
    return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = OpenDescriptors();
        auto ends = NewChannel();
        ASSERT_TRUE(ends);
        mine_.Reset(ends->first);
        theirs_.Reset(ends->second);
    }
    void TearDown() override {
        mine_.Reset();
        // Already empty when start has moved this end to a child.
        theirs_.Reset();
        EXPECT_EQ(OpenDescriptors(), before_);
    }
    // Starts the test child with the other end of mine_ as its handle 0.
    host::spawn::Process start(std::vector<std::string> argv, std::vector<OwnedHandle> more = {}) {
        Program p = TestChild(std::move(argv));
        // Goes in first to become handle 0; the handles in more follow from 1. The move leaves
        // theirs_ empty, so a test can start only one child this way, and mine_ sees its peer
        // closed once the child's copy is gone.
        p.Handles.push_back(std::move(theirs_));
        for (OwnedHandle& h : more) p.Handles.push_back(std::move(h));
        auto child = Spawn(std::move(p));
        EXPECT_TRUE(child) << child.error().Message();
        return std::move(*child);
    }

    OwnedHandle mine_, theirs_;
    int before_ = 0;
};

TEST_F(ProcessTest, AttachedHandleIsTheReceivingProcesssNow) {
    auto child = start({"relay"});
    auto ends = NewChannel();
    ASSERT_TRUE(ends);
    OwnedHandle x(ends->first), y(ends->second);

    Handle attach[] = {y.Get()};
    ASSERT_TRUE(WriteMsg(mine_.Get(), "here", attach));
    // The write gave the handle away, so y must forget it without closing. The number is kept only
    // to show that closing it now fails.
    Handle sent = y.Release();
    auto gone = Close(sent);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrBadHandle)) << "the sender no longer holds it";

    // The child answers on two channels: first through the end it was just given, then on the one
    // it was started with.
    EXPECT_EQ(readText(x.Get()), "hello from child");
    EXPECT_EQ(readText(mine_.Get()), "got 1");
    // The child closed its copy after writing: the moved end is really gone.
    std::array<uint8_t, 8> buf{};
    auto closed = ReadWait(x.Get(), buf);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrPeerClosed));

    // Must come before the Wait below, which would otherwise block on a relay still waiting for
    // messages.
    mine_.Reset();  // ends the relay
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ProcessTest, PeerClosedOnlyAfterTheLastMessage) {
    auto child = start({"write-exit", "last words"});
    // The child may already have exited by now, so a queued message has to outlive its writer;
    // only the read after it may report the closed peer.
    EXPECT_EQ(readText(mine_.Get()), "last words");
    std::array<uint8_t, 16> buf{};
    auto end = ReadWait(mine_.Get(), buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrPeerClosed));
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ProcessTest, EmptyChannelOfAnEndedProcessIsPeerClosed) {
    auto child = start({"write-exit", ""});
    // Waiting for the exit first fixes the order: the child's end is gone before the read starts,
    // so ReadWait must fail instead of waiting for a message that cannot come.
    EXPECT_EQ(child.Wait(), 0);
    std::array<uint8_t, 16> buf{};
    auto end = ReadWait(mine_.Get(), buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrPeerClosed));
    EXPECT_EQ(end.error().Message(), "peer closed");
}

TEST_F(ProcessTest, MemorySharedBetweenTwoProcesses) {
    constexpr int64_t size = 8192;
    auto mem = CreateMemory(size);
    ASSERT_TRUE(mem);
    OwnedHandle object(*mem);
    // Mapped before the handle moves to the child; the view stays valid without it.
    auto mapping = Mapping::Map(object.Get(), size, true);
    ASSERT_TRUE(mapping);

    std::vector<OwnedHandle> more;
    // Becomes handle 1 in the child, after the channel.
    more.push_back(std::move(object));
    auto child = start({"memory", std::to_string(size)}, std::move(more));

    // This message tells the parent that the child has written its text. Reading the memory
    // earlier would race with that write, so the test stops here if the reply is wrong.
    ASSERT_EQ(readText(mine_.Get()), "mapped");
    EXPECT_STREQ(reinterpret_cast<const char*>(mapping->data()), "child");
    // Seven bytes include the terminating zero, so the text can be read back as a C string. The
    // copy has to come before the "check" message, which tells the child to look.
    std::memcpy(mapping->data() + 2048, "parent", 7);
    ASSERT_TRUE(Write(mine_.Get(), "check"));
    EXPECT_EQ(readText(mine_.Get()), "parent");
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace zem
