#include "sdk/zem/channel.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel/testing/open_fds.h"
#include "platform/queue.h"
#include "sdk/zem/memory.h"

namespace zem {
namespace {

using host::kernel::testing::OpenDescriptors;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t generous = 10'000'000'000;  // 10 s, for waits that should end at once

std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The outcome of an operation without its value.
template <class T>
platform::Status outcome(const platform::Result<T>& r) {
    if (r) return platform::Ok();
    return platform::Fail(r.error());
}

// Every test ends with the descriptors it started with: nothing leaks, on
// success paths or on errors.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = OpenDescriptors();
        auto ends = NewChannel();
        ASSERT_TRUE(ends) << ends.error().Message();
        a_.Reset(ends->first);
        b_.Reset(ends->second);
    }
    void TearDown() override {
        a_.Reset();
        b_.Reset();
        EXPECT_EQ(OpenDescriptors(), before_);
    }

    std::pair<OwnedHandle, OwnedHandle> channel() {
        auto ends = NewChannel();
        EXPECT_TRUE(ends);
        if (!ends) return {};
        return {OwnedHandle(ends->first), OwnedHandle(ends->second)};
    }

    OwnedHandle a_, b_;
    int before_ = 0;
};

TEST_F(ChannelTest, WholeMessagesInOrderBothWays) {
    ASSERT_TRUE(Write(a_.Get(), "first"));
    ASSERT_TRUE(Write(a_.Get(), std::string(40'000, 'x')));
    ASSERT_TRUE(Write(b_.Get(), "back"));

    std::vector<uint8_t> buf(65'536);
    auto n = Read(b_.Get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(text({buf.data(), *n}), "first");
    n = Read(b_.Get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 40'000u);
    n = Read(a_.Get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(text({buf.data(), *n}), "back");

    auto empty = Read(b_.Get(), buf);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Is(ErrShouldWait));
}

TEST_F(ChannelTest, AttachedHandleMovesToTheReader) {
    auto [x, y] = channel();
    Handle attach[] = {y.Get()};
    ASSERT_TRUE(WriteMsg(a_.Get(), "take this", attach));
    Handle given = y.Release();  // the reader owns it now

    // The writer's handle names nothing any more.
    auto closed = Close(given);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrBadHandle));

    std::array<uint8_t, 64> buf{};
    std::array<Handle, 4> handles{};
    auto got = ReadMsg(b_.Get(), buf, handles);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Bytes, 9u);
    ASSERT_EQ(got->Handles, 1u);
    OwnedHandle received(handles[0]);

    ASSERT_TRUE(Write(received.Get(), "through the moved end"));
    auto n = Read(x.Get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(text({buf.data(), *n}), "through the moved end");
}

TEST_F(ChannelTest, MessageWithOnlyHandles) {
    auto mem = CreateMemory(4096);
    ASSERT_TRUE(mem);
    OwnedHandle m(*mem);
    Handle attach[] = {m.Get()};
    ASSERT_TRUE(WriteMsg(a_.Get(), std::span<const uint8_t>{}, attach));
    m.Release();

    std::array<Handle, 1> handles{};
    auto got = ReadMsg(b_.Get(), {}, handles);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Bytes, 0u);
    EXPECT_EQ(got->Handles, 1u);
    OwnedHandle received(handles[0]);
    auto view = MapMemory(received.Get(), 4096, true);
    ASSERT_TRUE(view);
    EXPECT_TRUE(UnmapMemory(*view));
}

TEST_F(ChannelTest, PeerClosedComesAfterQueuedMessages) {
    ASSERT_TRUE(Write(a_.Get(), "last words"));
    a_.Reset();

    std::array<uint8_t, 64> buf{};
    auto n = ReadWait(b_.Get(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(text({buf.data(), *n}), "last words");

    for (int i = 0; i < 2; i++) {  // it stays closed
        auto end = ReadWait(b_.Get(), buf);
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().Is(ErrPeerClosed));
    }
    auto nowait = Read(b_.Get(), buf);
    ASSERT_FALSE(nowait);
    EXPECT_TRUE(nowait.error().Is(ErrPeerClosed));

    auto write = Write(b_.Get(), "anyone?");
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().Is(ErrPeerClosed));
}

TEST_F(ChannelTest, BlockingReadWakesForAnotherTasksWrite) {
    std::jthread writer([ch = a_.Get()] {
        // The reader is (most likely) already waiting; no timing is relied on.
        (void)Write(ch, "wake up");
    });
    std::array<uint8_t, 16> buf{};
    auto n = ReadWait(b_.Get(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(text({buf.data(), *n}), "wake up");
}

TEST_F(ChannelTest, FullChannelSaysShouldWaitUntilRead) {
    const std::string msg(1000, 'm');
    int written = 0;
    for (;;) {
        auto w = Write(a_.Get(), msg);
        if (!w) {
            EXPECT_TRUE(w.error().Is(ErrShouldWait)) << w.error().Message();
            break;
        }
        ASSERT_LT(++written, 100'000) << "a channel never filled";
    }
    EXPECT_GT(written, 0);
    auto full = Wait(a_.Get(), SigWritable, 0);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().Is(ErrTimedOut));

    // Room comes back once the reader has taken the queue in.
    std::vector<uint8_t> buf(2000);
    for (int i = 0; i < written; i++) ASSERT_TRUE(Read(b_.Get(), buf)) << i;
    auto room = Wait(a_.Get(), SigWritable, generous);
    ASSERT_TRUE(room);
    EXPECT_TRUE(*room & SigWritable);
    EXPECT_TRUE(Write(a_.Get(), msg));
}

// Fills the channel from a's side; returns how many messages went in.
int fill(Channel ch, const std::string& msg) {
    for (int written = 0;; written++) {
        auto w = Write(ch, msg);
        if (!w) return written;
        if (written > 100'000) return -1;
    }
}

TEST_F(ChannelTest, WaitingWriteGoesOnceTheReaderMakesRoom) {
    const std::string msg(1000, 'm');
    const int written = fill(a_.Get(), msg);
    ASSERT_GT(written, 0);
    std::jthread reader([&, ch = b_.Get()] {
        std::vector<uint8_t> buf(2000);
        for (int i = 0; i < written; i++) ASSERT_TRUE(ReadWait(ch, buf)) << i;
    });
    auto w = WriteMsgWait(a_.Get(), "last", {});
    ASSERT_TRUE(w) << w.error().Message();
    reader.join();
    std::vector<uint8_t> buf(16);
    auto n = ReadWait(b_.Get(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(text({buf.data(), *n}), "last");
}

TEST_F(ChannelTest, WaitingWriteEndsWhenThePeerCloses) {
    const std::string msg(1000, 'm');
    ASSERT_GT(fill(a_.Get(), msg), 0);
    std::jthread closer([&] { b_.Reset(); });
    auto w = WriteMsgWait(a_.Get(), "never read", {});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrPeerClosed)) << w.error().Message();
}

TEST_F(ChannelTest, WaitsHonourTheirTimeLimit) {
    auto start = steady_clock::now();
    auto w = Wait(b_.Get(), SigReadable, 50'000'000);
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrTimedOut));
    EXPECT_GE(took, milliseconds(50));
    EXPECT_LT(took, milliseconds(5000));

    auto immediate = Wait(b_.Get(), SigReadable, 0);
    ASSERT_FALSE(immediate);
    EXPECT_TRUE(immediate.error().Is(ErrTimedOut));

    // A signal that already holds ends the wait at once, whatever the limit.
    auto writable = Wait(b_.Get(), SigReadable | SigWritable, noTimeLimit);
    ASSERT_TRUE(writable);
    EXPECT_EQ(*writable & (SigReadable | SigWritable), SigWritable);

    ASSERT_TRUE(Write(a_.Get(), "x"));
    auto readable = Wait(b_.Get(), SigReadable, generous);
    ASSERT_TRUE(readable);
    EXPECT_TRUE(*readable & SigReadable);
    EXPECT_FALSE(*readable & SigPeerClosed);

    a_.Reset();
    auto closed = Wait(b_.Get(), SigPeerClosed, generous);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed & SigPeerClosed);
}

// Reads that cannot deliver the message fail with a code of the table, drop
// the message and close every handle that came with it.
TEST_F(ChannelTest, TooSmallBuffersDropTheMessageAndItsHandles) {
    struct Case {
        const char* Name;
        size_t Bytes;        // message bytes
        size_t Attached;     // handles attached
        size_t BufSize;      // reader's byte buffer
        size_t HandleRoom;   // reader's handle buffer
    };
    const Case cases[] = {
        {"bytes exceed buffer", 100, 0, 99, 0},
        {"bytes exceed buffer with handles", 100, 2, 10, 8},
        {"more handles than room", 10, 3, 64, 2},
        {"handles but no room", 10, 1, 64, 0},
        {"only handles, no room", 0, 2, 64, 0},
        {"odd capacity", 4, 4, 64, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int start = OpenDescriptors();
        std::vector<Handle> attach;
        std::vector<std::pair<OwnedHandle, OwnedHandle>> kept;
        for (size_t i = 0; i < c.Attached; i++) {
            kept.push_back(channel());
            attach.push_back(kept.back().second.Release());
        }
        ASSERT_TRUE(WriteMsg(a_.Get(), std::string(c.Bytes, 'b'), attach));
        ASSERT_TRUE(Write(a_.Get(), "next"));

        std::vector<uint8_t> buf(c.BufSize);
        std::vector<Handle> handles(c.HandleRoom);
        auto got = ReadMsg(b_.Get(), buf, handles);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(ErrBufferTooSmall)) << got.error().Message();

        // The dropped message's handles are closed: their peers see it.
        for (auto& [mine, _] : kept) {
            auto set = Wait(mine.Get(), SigPeerClosed, generous);
            ASSERT_TRUE(set);
            EXPECT_TRUE(*set & SigPeerClosed);
        }
        // The channel goes on with the next message.
        std::array<uint8_t, 16> next{};
        auto n = Read(b_.Get(), next);
        ASSERT_TRUE(n);
        EXPECT_EQ(text({next.data(), *n}), "next");
        kept.clear();
        EXPECT_EQ(OpenDescriptors(), start);
    }
}

TEST_F(ChannelTest, BadArgumentsAndHandles) {
    auto mem = CreateMemory(4096);
    ASSERT_TRUE(mem);
    OwnedHandle m(*mem);
    auto [x, y] = channel();
    Handle closedHandle = y.Release();
    ASSERT_TRUE(Close(closedHandle));
    std::array<uint8_t, 16> buf{};

    struct Case {
        const char* Name;
        platform::Status Result;
        const Error& Want;
    };
    const Handle twice[] = {x.Get(), x.Get()};
    const Handle self[] = {a_.Get()};
    const Handle gone[] = {closedHandle};
    const Case cases[] = {
        {"read closed handle", outcome(Read(closedHandle, buf)), ErrBadHandle},
        {"write handle 0", Write(noHandle, "x"), ErrBadHandle},
        {"close handle 0", Close(noHandle), ErrBadHandle},
        {"close twice", Close(closedHandle), ErrBadHandle},
        {"wait closed handle", outcome(Wait(closedHandle, SigReadable, 0)), ErrBadHandle},
        {"read memory object", outcome(Read(m.Get(), buf)), ErrWrongType},
        {"write memory object", Write(m.Get(), "x"), ErrWrongType},
        {"empty message", Write(a_.Get(), ""), ErrInvalidArgs},
        {"same handle twice", WriteMsg(a_.Get(), "x", twice), ErrInvalidArgs},
        {"channel on itself", WriteMsg(a_.Get(), "x", self), ErrInvalidArgs},
        {"attach closed handle", WriteMsg(a_.Get(), "x", gone), ErrBadHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_FALSE(c.Result);
        EXPECT_TRUE(c.Result.error().Is(c.Want)) << c.Result.error().Message();
    }
    // A failed write leaves the attached handles with the writer.
    auto stillMine = Wait(x.Get(), SigPeerClosed, 0);
    ASSERT_TRUE(stillMine) << stillMine.error().Message();
    auto nothing = Read(b_.Get(), buf);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().Is(ErrShouldWait));
}

// A wait for readable or peer closed without a time limit (the wait of every
// blocking read) must leave the message it waited for to the next read,
// in order, whatever that read does.
TEST_F(ChannelTest, MessagesWaitedForStayInOrder) {
    ASSERT_TRUE(Write(a_.Get(), "one"));
    ASSERT_TRUE(Write(a_.Get(), "two"));
    for (int i = 0; i < 2; i++) {  // a second wait does not take another message
        auto set = Wait(b_.Get(), SigReadable | SigPeerClosed, noTimeLimit);
        ASSERT_TRUE(set);
        EXPECT_TRUE(*set & SigReadable);
    }
    auto now = Wait(b_.Get(), SigReadable, 0);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now & SigReadable);
    std::array<uint8_t, 16> buf{};
    for (const char* want : {"one", "two"}) {
        auto n = Read(b_.Get(), buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(text({buf.data(), *n}), want);
    }
    auto empty = Read(b_.Get(), buf);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Is(ErrShouldWait));
}

TEST_F(ChannelTest, MessageWaitedForThenRefusedOrClosed) {
    auto [x, y] = channel();
    Handle attach[] = {y.Get()};
    ASSERT_TRUE(WriteMsg(a_.Get(), "too long for the reader", attach));
    y.Release();
    ASSERT_TRUE(Wait(b_.Get(), SigReadable | SigPeerClosed, noTimeLimit));
    std::array<uint8_t, 4> small{};
    auto got = ReadMsg(b_.Get(), small, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrBufferTooSmall));
    auto set = Wait(x.Get(), SigPeerClosed, generous);
    ASSERT_TRUE(set && (*set & SigPeerClosed)) << "the dropped message's handle is closed";

    // Closing a channel drops the message waited for, with its handles.
    auto [p, q] = channel();
    Handle attach2[] = {q.Get()};
    ASSERT_TRUE(WriteMsg(a_.Get(), "never read", attach2));
    q.Release();
    ASSERT_TRUE(Wait(b_.Get(), SigReadable | SigPeerClosed, noTimeLimit));
    b_.Reset();
    set = Wait(p.Get(), SigPeerClosed, generous);
    ASSERT_TRUE(set && (*set & SigPeerClosed));
}

TEST_F(ChannelTest, ClosingAChannelEndsAWaitOnIt) {
    auto [x, y] = channel();
    platform::Result<uint32_t> waited = 0u;
    std::jthread waiter([&, ch = b_.Get()] { waited = Wait(ch, SigReadable | SigPeerClosed, noTimeLimit); });
    Handle closing = b_.Release();
    ASSERT_TRUE(Close(closing));
    // Whether the waiter was already blocked or not, a message arriving now
    // is not delivered through the closed handle and its handle is closed.
    Handle attach[] = {y.Get()};
    if (WriteMsg(a_.Get(), "late", attach)) y.Release();
    a_.Reset();
    waiter.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(ErrCancelled) || waited.error().Is(ErrBadHandle)) << waited.error().Message();
    y.Reset();
    auto set = Wait(x.Get(), SigPeerClosed, generous);
    ASSERT_TRUE(set && (*set & SigPeerClosed));
}

// Whether thread `tid` of this process is blocked in ppoll, the system call
// of every wait.
bool blockedInPoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_ppoll;
}

// Closing a handle ends a wait on it in another task, with or without a time
// limit, even while the peer stays open and silent; and the peer then sees
// the close (a wait still holding the descriptor would keep it open).
TEST_F(ChannelTest, ClosingEndsAWaitInAnotherTaskWhileThePeerIsSilent) {
    struct Case {
        const char* Name;
        uint32_t Signals;
        int64_t Limit;
    };
    for (const Case& c : {Case{"blocking read's wait", SigReadable | SigPeerClosed, noTimeLimit},
                          Case{"wait with a limit", SigReadable, 600'000'000'000}}) {
        SCOPED_TRACE(c.Name);
        auto [mine, peer] = channel();
        platform::Queue<pid_t> waiting(1);
        platform::Queue<platform::Result<uint32_t>> ended(1);
        std::thread waiter([&, h = mine.Get()] {
            waiting.Push(gettid());
            ended.Push(Wait(h, c.Signals, c.Limit));
        });
        pid_t tid = *waiting.Pop();
        const auto giveUp = steady_clock::now() + std::chrono::seconds(10);
        while (!blockedInPoll(tid) && steady_clock::now() < giveUp) std::this_thread::yield();
        ASSERT_TRUE(Close(mine.Release()));
        auto waited = ended.PopFor(std::chrono::seconds(10));
        if (!waited) {
            waiter.detach();  // stuck for ever: the failure is reported, the test goes on
            ADD_FAILURE() << "the wait did not end when its handle was closed";
            continue;
        }
        waiter.join();
        ASSERT_FALSE(*waited);
        EXPECT_TRUE(waited->error().Is(ErrCancelled)) << waited->error().Message();
        auto set = Wait(peer.Get(), SigPeerClosed, generous);
        ASSERT_TRUE(set && (*set & SigPeerClosed));
    }
}

TEST(OwnedHandle, ClosesOnceAndReleasesOnRequest) {
    int start = OpenDescriptors();
    auto ends = NewChannel();
    ASSERT_TRUE(ends);
    Handle first = ends->first;
    {
        OwnedHandle a(ends->first);
        OwnedHandle b(ends->second);
        OwnedHandle moved = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(moved.Get(), first);
        Handle kept = b.Release();
        EXPECT_FALSE(b);
        b.Reset(kept);
    }
    EXPECT_EQ(OpenDescriptors(), start);
}

}  // namespace
}  // namespace zem
