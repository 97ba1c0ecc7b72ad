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

// Records what Loop does to its window instead of showing it: drawing lands in a 200 x 100 canvas,
// presents are counted and cursor shapes kept in order. Present and SetCursor report success.
class FakeFrame final : public Frame {
public:
    ui::testing::Canvas Canvas{200, 100};
    double ScaleFactor = 1;
    std::vector<uint32_t> Cursors;
    int Presents = 0;
    platform::Queue<int>* Presented = nullptr;  // told of each Present when set
    std::function<void()> Presenting;            // runs in each Present when set

    glide::Surface Surface() override { return Canvas.S; }
    double Scale() const override { return ScaleFactor; }
    platform::Status Present(glide::Rect) override {
        Presents++;
        // Runs inside Loop::Timer, before it reads the clock, so a hook that advances the clock
        // also moves the time the frame is stamped with.
        if (Presenting) Presenting();
        if (Presented) Presented->TryPush(Presents);
        return platform::Ok();
    }
    platform::Status SetCursor(uint32_t shape) override {
        Cursors.push_back(shape);
        return platform::Ok();
    }
};

// Loop keeps references to Frame and *Root, and Root is built from View and Probe, so the
// declaration order of these members matters: each is constructed before what uses it and
// destroyed after it.
struct LoopTest : ::testing::Test {
    ui::testing::FakeClock Clock;
    FakeFrame Frame;
    std::shared_ptr<ui::ScrollW> View = ui::Scroll(ui::testing::FixedBox(100, 1000));
    std::shared_ptr<ui::testing::Probe> Probe = std::make_shared<ui::testing::Probe>(ui::Size{50, 50});
    std::unique_ptr<ui::Root> Root = ui::NewRoot(ui::testing::Theme(), ui::Row({View, Probe}));
    int Closed = 0;
    app::Loop Loop{Frame, *Root, [this] { Closed++; }};
    // Far from the clock's zero, where a new Loop's last frame time stands, so that zero plus one
    // frame interval is long past at T0.
    MonoTime T0 = MonoTime{} + 10h;

    // The timer fires at `at`, the clock showing that time.
    void Timer(MonoTime at) {
        // Set before the call because Timer stamps the frame with ui::Now after presenting; the
        // frame's time is then `at` unless Presenting moves the clock.
        Clock.Now = at;
        Loop.Timer();
    }
};

TEST_F(LoopTest, DrawsOnlyWhenSomethingChangedAndAtMostSixtyTimesASecond) {
    EXPECT_LE(Loop.Deadline(), T0) << "the first frame is due at once";
    Timer(T0);
    EXPECT_EQ(Frame.Presents, 1);
    EXPECT_TRUE(Loop.Waiting());
    EXPECT_EQ(Loop.Deadline(), T0 + frameDoneLimit);
    Loop.Handle(win::FrameDone{});
    EXPECT_EQ(Loop.Deadline(), platform::forever) << "nothing changes: no timer";
    // The next frame is paced from the last frame's time, not from the wake, hence T0 plus one
    // interval.
    Loop.Woken();
    EXPECT_EQ(Loop.Deadline(), T0 + frameInterval);
    Timer(T0 + frameInterval);
    EXPECT_EQ(Frame.Presents, 2);
    Loop.Handle(win::FrameDone{});
    Loop.Handle(win::Pointer{.X = 5, .Y = 5});  // pointer events alone draw nothing
    EXPECT_EQ(Loop.Deadline(), platform::forever);
}

TEST_F(LoopTest, AFrameWithoutFrameDoneIsGivenUpAfter250ms) {
    Timer(T0);
    Loop.Woken();
    EXPECT_EQ(Loop.Deadline(), T0 + 250ms) << "dirty, but the last frame is unconfirmed";
    // While waiting, Timer returns before drawing and leaves the loop dirty. That is why a second
    // firing at the same time draws, and why its own limit is T0 + 250 ms + 250 ms.
    Timer(T0 + 250ms);
    EXPECT_EQ(Frame.Presents, 1) << "the first firing only stops waiting";
    EXPECT_FALSE(Loop.Waiting());
    EXPECT_EQ(Loop.Deadline(), T0 + frameInterval) << "already passed: at once";
    Timer(T0 + 250ms);
    EXPECT_EQ(Frame.Presents, 2);
    EXPECT_EQ(Loop.Deadline(), T0 + 500ms);
}

TEST_F(LoopTest, AFrameSlowerThanTheWaitStillWaitsItsFullTimeForFrameDone) {
    // Drawing and presenting took 400 ms, longer than the wait for FrameDone:
    // the wait starts when the frame was presented.
    Frame.Presenting = [&] { Clock.Advance(400ms); };
    Timer(T0);
    // Leaves the loop dirty, so that after FrameDone the deadline is a paced frame and not
    // forever.
    Loop.Woken();
    EXPECT_TRUE(Loop.Waiting());
    // Presented at T0 + 400 ms, the frame may wait until T0 + 650 ms; counted from the start of
    // drawing, the limit of T0 + 250 ms would have passed already.
    EXPECT_EQ(Loop.Deadline(), T0 + 400ms + frameDoneLimit);
    Frame.Presenting = nullptr;
    Loop.Handle(win::FrameDone{});
    EXPECT_EQ(Loop.Deadline(), T0 + 400ms + frameInterval) << "the next frame is paced from the slow one's end";
}

TEST_F(LoopTest, AnimationKeepsFramesComingUntilItEnds) {
    Timer(T0);
    Loop.Handle(win::FrameDone{});
    // A Scroll event carries no position of its own here: Loop uses the one kept from the last
    // Pointer event, so this must come first to put the scroll over View.
    Loop.Handle(win::Pointer{.X = 10, .Y = 10});
    Loop.Handle(win::Scroll{.DY = 240});
    Clock.Advance(120ms);
    EXPECT_FLOAT_EQ(View->Offset(), 96) << "240 units are two notches at the last pointer position";
    // Back to T0, where the scroll animation is still running. Nothing has marked the loop dirty,
    // so the deadline below comes from Root->Animating() alone.
    Clock.Advance(-120ms);
    EXPECT_TRUE(Root->Animating());
    EXPECT_EQ(Loop.Deadline(), T0 + frameInterval);
    Clock.Advance(200ms);
    EXPECT_FALSE(Root->Animating());
}

TEST_F(LoopTest, CursorIsSentOnlyWhenItChanges) {
    Timer(T0);
    glide::Rect p = Probe->Bounds();
    Loop.Handle(win::Pointer{.X = int32_t(p.X0 + 1), .Y = int32_t(p.Y0 + 1)});
    Loop.Handle(win::Pointer{.X = int32_t(p.X0 + 2), .Y = int32_t(p.Y0 + 1)});
    Loop.Handle(win::Pointer{.X = 5, .Y = 5});
    // Three moves give two entries: the second stays inside Probe and changes nothing, the third
    // goes from Probe's shape to the one over View.
    EXPECT_EQ(Frame.Cursors, (std::vector<uint32_t>{7, 0}));
}

TEST_F(LoopTest, LosingTheFocusWhileShiftIsHeldUnshiftsTheNextKey) {
    Timer(T0);
    glide::Rect p = Probe->Bounds();
    // A press and a release over Probe give it the focus. Loop passes the previous button state
    // along with the new one, which makes the second event a release.
    Loop.Handle(win::Pointer{.X = int32_t(p.X0 + 1), .Y = int32_t(p.Y0 + 1), .Buttons = 1});
    Loop.Handle(win::Pointer{.X = int32_t(p.X0 + 1), .Y = int32_t(p.Y0 + 1), .Buttons = 0});
    ASSERT_EQ(Root->Focus(), Probe);
    Loop.Handle(win::Key{.Code = 225, .Value = 1});
    // No release of Shift is ever sent; losing the focus has to clear it, or the key below would
    // arrive shifted.
    Loop.Handle(win::Focus{.Focused = false});
    Loop.Handle(win::Focus{.Focused = true});
    Loop.Handle(win::Key{.Code = 0x10004, .Value = 1});  // only the low 16 bits count
    // One entry only: the Shift press is not recorded as a key of its own.
    ASSERT_EQ(Probe->Keys.size(), 1u);
    EXPECT_EQ(Probe->Keys[0].Rune, U'a');
}

TEST_F(LoopTest, AScaleChangeRebuildsTheThemeKeepingTheAccent) {
    Timer(T0);
    Root->Theme().SetAccent(glide::Colour(0xff00ff00));
    // Puts a mask in the cache, so that the count of zero below shows that the scale change
    // dropped it.
    Root->cx().RoundRect(10, 10, 2);
    // Loop reads the new scale from the frame, not from the Configure event, so this has to be set
    // before the event is handled.
    Frame.ScaleFactor = 2;
    Loop.Handle(win::Configure{.Scale = 200});
    EXPECT_EQ(Root->Theme().Scale, 2);
    EXPECT_EQ(Root->Theme().Accent, glide::Colour(0xff00ff00));
    EXPECT_EQ(Root->Theme().Focus, glide::Colour(0xff00ff00));
    EXPECT_EQ(Root->cx().CachedMasks(), 0u);
    // The frame drawn at T0 was never confirmed. Configure ends that wait and marks the loop
    // dirty, so the new scale is drawn without a FrameDone.
    EXPECT_FALSE(Loop.Waiting());
    EXPECT_TRUE(Loop.Dirty());

    app::Loop failing(Frame, *Root, nullptr, [](float) -> platform::Result<std::shared_ptr<ui::Theme>> {
        return platform::Fail(platform::Error::New("no fonts"));
    });
    // Must differ from the theme's current scale of 2, or the theme maker would not be called at
    // all.
    Frame.ScaleFactor = 3;
    failing.Handle(win::Configure{});
    EXPECT_EQ(Root->Theme().Scale, 2) << "a failure keeps the old theme";
}

TEST_F(LoopTest, CloseCallsOnCloseAndEndsTheLoop) {
    EXPECT_TRUE(Loop.Handle(win::FrameDone{}));
    EXPECT_FALSE(Loop.Handle(win::Close{}));
    EXPECT_EQ(Closed, 1);
}

TEST(WindowSize, ZeroMeans480By320) {
    EXPECT_EQ(WindowSize({}), (ui::Size{480, 320}));
    // One zero dimension replaces both: the width of 640 is not kept.
    EXPECT_EQ(WindowSize({.Size = {640, 0}}), (ui::Size{480, 320}));
    EXPECT_EQ(WindowSize({.Size = {640, 400}}), (ui::Size{640, 400}));
}

// The real loop on the real clock: a wake from another task draws the next
// frame, and the loop ends when the events queue closes.
TEST(RunLoop, WakeFromAnotherTaskRedrawsAndClosingTheEventsEndsIt) {
    FakeFrame frame;
    platform::Queue<int> presented(8);
    frame.Presented = &presented;
    auto root = ui::NewRoot(ui::testing::Theme(), ui::testing::FixedBox(10, 10));
    Loop loop(frame, *root, nullptr);
    platform::Queue<win::Message> events(64);
    // The wake queue is shared by the whole process, and earlier tests invalidate without running
    // a loop. A wake left over from them would draw a frame where none is expected below.
    ui::testing::DrainWake();
    std::thread runner([&] { RunLoop(loop, events); });
    ASSERT_TRUE(presented.PopFor(5s).has_value());
    // Ends the wait for the first frame; otherwise the wake below would draw nothing until the 250
    // ms limit had passed.
    events.Push(win::FrameDone{});
    EXPECT_FALSE(presented.PopFor(100ms).has_value()) << "nothing changed: no frame";
    auto woke = platform::MonoNow();
    std::thread([] { ui::Invalidate(); }).join();
    ASSERT_TRUE(presented.PopFor(5s).has_value());
    auto took = platform::MonoNow() - woke;
    std::printf("wake to frame: %.2f ms\n", std::chrono::duration<double, std::milli>(took).count());
    // With the queue closed and empty, RunLoop returns. The join must follow before the loop,
    // frame and queues it uses go out of scope.
    events.Close();
    runner.join();
}

TEST(Request, UnknownPermissionsAndAMissingFileService) {
    auto st = Request("camera", "to take pictures");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(permission::ErrUnsupported));
    EXPECT_EQ(st.error().Message(), "unsupported operation");
    // This permission is known, so the request gets further than the first one and fails with
    // ENOSYS for want of a file service.
    st = Request("documents", "to open a file");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(files::Errno(ENOSYS))) << st.error().Message();
}

}  // namespace
}  // namespace app
