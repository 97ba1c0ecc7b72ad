// The window connection against a compositor scripted by the test: the test
// holds the other end of the channel and answers by hand.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <future>
#include <string>

#include "sdk/win/conn.h"
#include "sdk/win/window.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/memory.h"

namespace win {
namespace {

// The memory objects this process has mapped now.
int mappedMemoryObjects() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("zem-memory") != std::string::npos) n++;
    return n;
}

class ScriptedCompositor : public ::testing::Test {
protected:
    void SetUp() override {
        auto ends = zem::NewChannel().value();
        ours_ = zem::OwnedHandle(ends.first);
        conn_ = std::make_unique<Conn>(zem::OwnedHandle(ends.second));
    }

    Message request() {
        std::array<uint8_t, 8192> buf;
        auto got = zem::ReadMsgWait(ours_.Get(), buf, {});
        EXPECT_TRUE(got);
        if (!got) return Opened{"read failed"};
        auto m = Unmarshal(std::span<const uint8_t>(buf.data(), got->Bytes));
        EXPECT_TRUE(m);
        return m ? *m : Message(Opened{"malformed"});
    }

    // Sends m with a new memory object of `bytes` bytes (none for 0); the
    // memory is mapped here too when `keep` is given.
    void send(const Message& m, uint64_t bytes = 0, zem::Mapping* keep = nullptr) {
        std::vector<zem::Handle> hs;
        if (bytes) {
            zem::Handle h = zem::CreateMemory(bytes).value();
            if (keep) *keep = zem::Mapping::Map(h, int64_t(bytes), true).value();
            hs.push_back(h);
        }
        ASSERT_TRUE(zem::WriteMsg(ours_.Get(), Marshal(m), hs));
    }

    // Opens window `id` of w x h in a buffer of stride x rows.
    std::shared_ptr<Window> open(uint32_t id, uint32_t w, uint32_t h, uint32_t stride, uint32_t rows,
                                 uint32_t scale = 100, zem::Mapping* keep = nullptr) {
        auto made = std::async(std::launch::async,
                               [&] { return conn_->NewWindowAccent("t", w, h, glide::Colour(0xff102030)); });
        EXPECT_EQ(request(), Message(Create{w, h, 0x102030, "t"}));
        send(Created{id, w, h, stride, rows, scale}, uint64_t(stride) * rows * 4, keep);
        auto got = made.get();
        EXPECT_TRUE(got) << got.error().Message();
        return got ? *got : nullptr;
    }

    zem::OwnedHandle ours_;
    std::unique_ptr<Conn> conn_;
};

TEST_F(ScriptedCompositor, DrawnPixelsArriveInTheSharedBuffer) {
    zem::Mapping seen;
    auto w = open(7, 40, 30, 48, 32, 0, &seen);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ID(), 7u);
    EXPECT_EQ(w->Scale(), 1.0);  // a scale of 0 reads as 1.0
    glide::Surface s = w->Surface();
    EXPECT_EQ(s.W(), 40);
    EXPECT_EQ(s.H(), 30);
    EXPECT_EQ(s.Stride(), 48);
    s.Fill(glide::XYWH(5, 2, 1, 1), glide::Colour(0xff112233));
    ASSERT_TRUE(w->Present(s.Bounds()));
    EXPECT_EQ(request(), Message(Present{7, 0, 0, 40, 30, 0}));
    const uint8_t* px = seen.data() + (2 * 48 + 5) * 4;
    EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}), (std::array<uint8_t, 4>{0x33, 0x22, 0x11, 0xff}));
    ASSERT_TRUE(w->SetCursor(CursorText));
    EXPECT_EQ(request(), Message(Cursor{7, CursorText}));
}

TEST_F(ScriptedCompositor, CreationFailsOnABadAnswer) {
    struct Case {
        Created Answer;
        uint64_t Bytes;
        const char* Error;
    } cases[] = {
        {{1, 40, 30, 40, 30, 100}, 0, "win: created without a buffer"},
        {{1, 40, 30, 20, 30, 100}, 20 * 30 * 4, "win: bad buffer 40x30 in 20x30"},
        {{1, 0, 0, 0, 0, 100}, 4, "win: bad buffer 0x0 in 0x0"},
    };
    for (const auto& c : cases) {
        auto made = std::async(std::launch::async, [&] { return conn_->NewWindowAccent("t", 40, 30, {}); });
        request();
        send(c.Answer, c.Bytes);
        auto got = made.get();
        ASSERT_FALSE(got) << c.Error;
        EXPECT_EQ(got.error().Message(), c.Error);
    }
    EXPECT_TRUE(open(2, 10, 10, 10, 10));  // the connection goes on
}

TEST_F(ScriptedCompositor, SameSerialReconfigureKeepsTheMapping) {
    auto w = open(1, 40, 30, 40, 30, 150);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Scale(), 1.5);
    auto* before = w->Surface().Pix().data();
    int mapped = mappedMemoryObjects();
    send(Configure{1, 30, 35, 32, 0, 0, 200});
    ASSERT_EQ(w->Events().Pop(), Message(Configure{1, 30, 35, 32, 0, 0, 200}));
    EXPECT_EQ(w->Scale(), 2.0);
    glide::Surface s = w->Surface();
    EXPECT_EQ(s.Pix().data(), before);
    EXPECT_EQ((std::array{s.W(), s.H(), s.Stride()}), (std::array<std::ptrdiff_t, 3>{30, 35, 32}));
    EXPECT_EQ(mappedMemoryObjects(), mapped);
}

TEST_F(ScriptedCompositor, ABufferIsTakenIntoUseOnlyWhenAFrameStarts) {
    auto w = open(1, 40, 30, 40, 30);
    ASSERT_TRUE(w);
    auto* first = w->Surface().Pix().data();
    int mapped = mappedMemoryObjects();
    send(Configure{1, 50, 40, 50, 40, 1, 100}, 50 * 40 * 4);
    ASSERT_TRUE(w->Events().Pop());
    EXPECT_EQ(mappedMemoryObjects(), mapped + 1);
    // Until the app starts a frame, it still draws into and presents the
    // buffer it had.
    ASSERT_TRUE(w->Present(glide::XYWH(0, 0, 40, 30)));
    EXPECT_EQ(request(), Message(Present{1, 0, 0, 40, 30, 0}));
    // A second new buffer before any drawing: the first is unmapped at once.
    send(Configure{1, 60, 45, 60, 45, 2, 100}, 60 * 45 * 4);
    ASSERT_TRUE(w->Events().Pop());
    EXPECT_EQ(mappedMemoryObjects(), mapped + 1);
    glide::Surface s = w->Surface();
    EXPECT_NE(s.Pix().data(), first);
    EXPECT_EQ((std::array{s.W(), s.H()}), (std::array<std::ptrdiff_t, 2>{60, 45}));
    EXPECT_EQ(mappedMemoryObjects(), mapped);  // the old buffer went with the frame's start
    ASSERT_TRUE(w->Present(s.Bounds()));
    EXPECT_EQ(request(), Message(Present{1, 0, 0, 60, 45, 2}));
}

TEST_F(ScriptedCompositor, EventsThatCannotApplyAreDropped) {
    auto w = open(1, 40, 30, 40, 30);
    ASSERT_TRUE(w);
    send(Pointer{99, 1, 1, 0});                 // not a live window
    send(Configure{1, 50, 30, 50, 30, 0, 100});  // same memory, too small for it
    send(Configure{1, 50, 30, 50, 30, 4, 100});  // a new buffer without its handle
    ASSERT_TRUE(zem::Write(ours_.Get(), std::string_view("\x68\x00\x00", 3)));  // malformed
    send(Key{1, 40, 1});
    EXPECT_EQ(w->Events().Pop(), Message(Key{1, 40, 1}));
    EXPECT_EQ(w->Surface().W(), 40);  // a failed Configure keeps the buffer
}

TEST_F(ScriptedCompositor, AFullEventQueueDropsNewEvents) {
    auto w = open(1, 4, 4, 4, 4);
    auto marker = open(2, 4, 4, 4, 4);
    ASSERT_TRUE(w && marker);
    for (int i = 0; i < 70; i++) send(Pointer{1, i, 0, 0});
    // Events are handled in order: once the other window has its event, the
    // first window's queue holds exactly what fitted.
    send(Close{2});
    ASSERT_TRUE(marker->Events().Pop());
    EXPECT_EQ(w->Events().Size(), 64u);
    std::optional<Message> last;
    while (auto e = w->Events().TryPop()) last = *e;
    EXPECT_EQ(last, Message(Pointer{1, 63, 0, 0}));
}

TEST_F(ScriptedCompositor, TheConnectionsEndClosesEventsAndFailsWaitingWindows) {
    auto a = open(1, 4, 4, 4, 4);
    auto b = open(2, 4, 4, 4, 4);
    ASSERT_TRUE(a && b);
    auto waiting = std::async(std::launch::async, [&] { return conn_->NewWindowAccent("t", 4, 4, {}); });
    request();  // its Create, never answered
    ours_.Reset();
    EXPECT_FALSE(a->Events().Pop());
    EXPECT_FALSE(b->Events().Pop());
    auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrConnectionEnded));
    // Later windows and requests fail the same way instead of waiting.
    EXPECT_FALSE(conn_->NewWindowAccent("t", 4, 4, {}));
    EXPECT_FALSE(conn_->OpenLink("x"));
}

TEST_F(ScriptedCompositor, OpenWaitsForItsAnswer) {
    auto refused = std::async(std::launch::async, [&] { return conn_->OpenLink("mailto:a@b"); });
    EXPECT_EQ(request(), Message(Open{"mailto:a@b"}));
    send(Opened{"no handler"});
    auto got = refused.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "no handler");
    auto opened = std::async(std::launch::async, [&] { return conn_->OpenLink("https://a/"); });
    request();
    send(Opened{});
    EXPECT_TRUE(opened.get());
}

TEST(Connect, NeedsAStartUpHandle) {
    // This test process was started without start-up handles.
    auto c = Conn::Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "win: no compositor connection");
}

}  // namespace
}  // namespace win
