// The event loop's pacing and its handling of compositor events, with a
// frame of the test's own and times the test chooses.
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/test_support.h"
#include "glide/ui/wake.h"
#include "sdk/app/app.h"
#include "sdk/app/loop.h"
#include "sdk/files/posix_error.h"
#include "sdk/permission/permission.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using platform::MonoTime;

class FakeFrame final : public Frame {
public:
    ui::testing::Canvas canvas{200, 100};
    double scale = 1;
    std::vector<uint32_t> cursors;
    int presents = 0;
    platform::Queue<int>* presented = nullptr;  // told of each Present when set
    std::function<void()> presenting;            // runs in each Present when set

    glide::Surface Surface() override { return canvas.s; }
    double Scale() const override { return scale; }
    platform::Status Present(glide::Rect) override {
        presents++;
        if (presenting) presenting();
        if (presented) presented->TryPush(presents);
        return platform::Ok();
    }
    platform::Status SetCursor(uint32_t shape) override {
        cursors.push_back(shape);
        return platform::Ok();
    }
};

struct LoopTest : ::testing::Test {
    ui::testing::FakeClock clock;
    FakeFrame frame;
    std::shared_ptr<ui::ScrollW> view = ui::Scroll(ui::testing::fixed(100, 1000));
    std::shared_ptr<ui::testing::Probe> probe = std::make_shared<ui::testing::Probe>(ui::Size{50, 50});
    std::unique_ptr<ui::Root> root = ui::NewRoot(ui::testing::theme(), ui::Row({view, probe}));
    int closed = 0;
    Loop loop{frame, *root, [this] { closed++; }};
    MonoTime t0 = MonoTime{} + 10h;

    // The timer fires at `at`, the clock showing that time.
    void timer(MonoTime at) {
        clock.now = at;
        loop.Timer();
    }
};

TEST_F(LoopTest, DrawsOnlyWhenSomethingChangedAndAtMostSixtyTimesASecond) {
    EXPECT_LE(loop.Deadline(), t0) << "the first frame is due at once";
    timer(t0);
    EXPECT_EQ(frame.presents, 1);
    EXPECT_TRUE(loop.Waiting());
    EXPECT_EQ(loop.Deadline(), t0 + FrameDoneLimit);
    loop.Handle(win::FrameDone{});
    EXPECT_EQ(loop.Deadline(), platform::Forever) << "nothing changes: no timer";
    loop.Woken();
    EXPECT_EQ(loop.Deadline(), t0 + FrameInterval);
    timer(t0 + FrameInterval);
    EXPECT_EQ(frame.presents, 2);
    loop.Handle(win::FrameDone{});
    loop.Handle(win::Pointer{.X = 5, .Y = 5});  // pointer events alone draw nothing
    EXPECT_EQ(loop.Deadline(), platform::Forever);
}

TEST_F(LoopTest, AFrameWithoutFrameDoneIsGivenUpAfter250ms) {
    timer(t0);
    loop.Woken();
    EXPECT_EQ(loop.Deadline(), t0 + 250ms) << "dirty, but the last frame is unconfirmed";
    timer(t0 + 250ms);
    EXPECT_EQ(frame.presents, 1) << "the first firing only stops waiting";
    EXPECT_FALSE(loop.Waiting());
    EXPECT_EQ(loop.Deadline(), t0 + FrameInterval) << "already passed: at once";
    timer(t0 + 250ms);
    EXPECT_EQ(frame.presents, 2);
    EXPECT_EQ(loop.Deadline(), t0 + 500ms);
}

TEST_F(LoopTest, AFrameSlowerThanTheWaitStillWaitsItsFullTimeForFrameDone) {
    // Drawing and presenting took 400 ms, longer than the wait for FrameDone:
    // the wait starts when the frame was presented.
    frame.presenting = [&] { clock.Advance(400ms); };
    timer(t0);
    loop.Woken();
    EXPECT_TRUE(loop.Waiting());
    EXPECT_EQ(loop.Deadline(), t0 + 400ms + FrameDoneLimit);
    frame.presenting = nullptr;
    loop.Handle(win::FrameDone{});
    EXPECT_EQ(loop.Deadline(), t0 + 400ms + FrameInterval) << "the next frame is paced from the slow one's end";
}

TEST_F(LoopTest, AnimationKeepsFramesComingUntilItEnds) {
    timer(t0);
    loop.Handle(win::FrameDone{});
    loop.Handle(win::Pointer{.X = 10, .Y = 10});
    loop.Handle(win::Scroll{.DY = 240});
    clock.Advance(120ms);
    EXPECT_FLOAT_EQ(view->Offset(), 96) << "240 units are two notches at the last pointer position";
    clock.Advance(-120ms);
    EXPECT_TRUE(root->Animating());
    EXPECT_EQ(loop.Deadline(), t0 + FrameInterval);
    clock.Advance(200ms);
    EXPECT_FALSE(root->Animating());
}

TEST_F(LoopTest, CursorIsSentOnlyWhenItChanges) {
    timer(t0);
    glide::Rect p = probe->Bounds();
    loop.Handle(win::Pointer{.X = int32_t(p.X0 + 1), .Y = int32_t(p.Y0 + 1)});
    loop.Handle(win::Pointer{.X = int32_t(p.X0 + 2), .Y = int32_t(p.Y0 + 1)});
    loop.Handle(win::Pointer{.X = 5, .Y = 5});
    EXPECT_EQ(frame.cursors, (std::vector<uint32_t>{7, 0}));
}

TEST_F(LoopTest, LosingTheFocusWhileShiftIsHeldUnshiftsTheNextKey) {
    timer(t0);
    glide::Rect p = probe->Bounds();
    loop.Handle(win::Pointer{.X = int32_t(p.X0 + 1), .Y = int32_t(p.Y0 + 1), .Buttons = 1});
    loop.Handle(win::Pointer{.X = int32_t(p.X0 + 1), .Y = int32_t(p.Y0 + 1), .Buttons = 0});
    ASSERT_EQ(root->Focus(), probe);
    loop.Handle(win::Key{.Code = 225, .Value = 1});
    loop.Handle(win::Focus{.Focused = false});
    loop.Handle(win::Focus{.Focused = true});
    loop.Handle(win::Key{.Code = 0x10004, .Value = 1});  // only the low 16 bits count
    ASSERT_EQ(probe->keys.size(), 1u);
    EXPECT_EQ(probe->keys[0].Rune, U'a');
}

TEST_F(LoopTest, AScaleChangeRebuildsTheThemeKeepingTheAccent) {
    timer(t0);
    root->Theme().SetAccent(glide::Colour(0xff00ff00));
    root->cx().RoundRect(10, 10, 2);
    frame.scale = 2;
    loop.Handle(win::Configure{.Scale = 200});
    EXPECT_EQ(root->Theme().Scale, 2);
    EXPECT_EQ(root->Theme().Accent, glide::Colour(0xff00ff00));
    EXPECT_EQ(root->Theme().Focus, glide::Colour(0xff00ff00));
    EXPECT_EQ(root->cx().CachedMasks(), 0u);
    EXPECT_FALSE(loop.Waiting());
    EXPECT_TRUE(loop.Dirty());

    Loop failing(frame, *root, nullptr, [](float) -> platform::Result<std::shared_ptr<ui::Theme>> {
        return platform::Fail(platform::Error::New("no fonts"));
    });
    frame.scale = 3;
    failing.Handle(win::Configure{});
    EXPECT_EQ(root->Theme().Scale, 2) << "a failure keeps the old theme";
}

TEST_F(LoopTest, CloseCallsOnCloseAndEndsTheLoop) {
    EXPECT_TRUE(loop.Handle(win::FrameDone{}));
    EXPECT_FALSE(loop.Handle(win::Close{}));
    EXPECT_EQ(closed, 1);
}

TEST(WindowSize, ZeroMeans480By320) {
    EXPECT_EQ(windowSize({}), (ui::Size{480, 320}));
    EXPECT_EQ(windowSize({.Size = {640, 0}}), (ui::Size{480, 320}));
    EXPECT_EQ(windowSize({.Size = {640, 400}}), (ui::Size{640, 400}));
}

// The real loop on the real clock: a wake from another task draws the next
// frame, and the loop ends when the events queue closes.
TEST(RunLoop, WakeFromAnotherTaskRedrawsAndClosingTheEventsEndsIt) {
    FakeFrame frame;
    platform::Queue<int> presented(8);
    frame.presented = &presented;
    auto root = ui::NewRoot(ui::testing::theme(), ui::testing::fixed(10, 10));
    Loop loop(frame, *root, nullptr);
    platform::Queue<win::Message> events(64);
    ui::testing::drainWake();
    std::thread runner([&] { RunLoop(loop, events); });
    ASSERT_TRUE(presented.PopFor(5s).has_value());
    events.Push(win::FrameDone{});
    EXPECT_FALSE(presented.PopFor(100ms).has_value()) << "nothing changed: no frame";
    auto woke = platform::MonoNow();
    std::thread([] { ui::Invalidate(); }).join();
    ASSERT_TRUE(presented.PopFor(5s).has_value());
    auto took = platform::MonoNow() - woke;
    std::printf("wake to frame: %.2f ms\n", std::chrono::duration<double, std::milli>(took).count());
    events.Close();
    runner.join();
}

TEST(Request, UnknownPermissionsAndAMissingFileService) {
    auto st = Request("camera", "to take pictures");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(permission::ErrUnsupported));
    EXPECT_EQ(st.error().Message(), "unsupported operation");
    st = Request("documents", "to open a file");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(files::Errno(ENOSYS))) << st.error().Message();
}

}  // namespace
}  // namespace app
