// The scroll view: wheel steps and their easing, drags and flings, the bar
// and its thumb, reveal and clamping. Time is the test's own clock; a frame
// is a Draw of the root.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/test_support.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using testing::Canvas;

// A view 200 x 100 over content 1020 high (the last 20 a marker).
struct ScrollTest : ::testing::Test {
    testing::FakeClock clock;
    std::shared_ptr<testing::Fixed> content = testing::fixed(150, 1000);
    std::shared_ptr<testing::Fixed> marker = testing::fixed(20, 20);
    std::shared_ptr<ScrollW> view = Scroll(Column({content, marker}));
    std::unique_ptr<Root> root = NewRoot(testing::theme(), view);
    Canvas canvas{200, 100};

    ScrollTest() { frame(); }
    void frame() { root->Draw(canvas.s); }
    void setContent(std::ptrdiff_t h) {
        content->Resize({150, h - 20});
        frame();
    }
    // Frames every 16 ms for d.
    void run(platform::Duration d) {
        for (platform::Duration t{}; t < d; t += 16ms) {
            clock.Advance(16ms);
            frame();
        }
    }
    // A drag on the content from y0 through the given points, 10 ms apart.
    void drag(std::ptrdiff_t y0, std::initializer_list<std::ptrdiff_t> ys, bool release = true) {
        root->Pointer(50, y0, 1, 0);
        std::ptrdiff_t last = y0;
        for (auto y : ys) {
            clock.Advance(10ms);
            root->Pointer(50, y, 1, 1);
            last = y;
        }
        if (release) root->Pointer(50, last, 0, 1);
    }
};

TEST_F(ScrollTest, ShortContentHasNoThumbNoBarAndDoesNotMove) {
    setContent(60);
    EXPECT_FALSE(view->Scrollable());
    EXPECT_TRUE(view->Thumb(root->cx()).Empty());
    EXPECT_FALSE(view->Claims(root->cx(), 195, 50));
    EXPECT_FALSE(view->scrollBy(30));
    EXPECT_FALSE(view->Wheel(root->cx(), 1));
}

TEST_F(ScrollTest, WheelStepsEaseOutAndAddUpWhileRunning) {
    EXPECT_TRUE(view->Wheel(root->cx(), 1));
    clock.Advance(60ms);
    EXPECT_FLOAT_EQ(view->Offset(), 42) << "48 x (1 - 0.5^3)";
    EXPECT_TRUE(view->Animating());
    EXPECT_TRUE(view->Wheel(root->cx(), 1));  // from the first target, not from 42
    clock.Advance(120ms);
    EXPECT_FLOAT_EQ(view->Offset(), 96);
    EXPECT_FALSE(view->Animating());
    EXPECT_TRUE(view->Wheel(root->cx(), -0.5f));
    clock.Advance(120ms);
    EXPECT_FLOAT_EQ(view->Offset(), 72);
    EXPECT_TRUE(view->Wheel(root->cx(), -10));
    clock.Advance(120ms);
    EXPECT_FLOAT_EQ(view->Offset(), 0) << "clamped at the top";
    EXPECT_FALSE(view->Wheel(root->cx(), -1));
}

TEST_F(ScrollTest, DragMovesTheContentAndAFlingGoesOnAndStops) {
    drag(90, {70, 50, 30, 10});
    EXPECT_FLOAT_EQ(view->Offset(), 80);
    ASSERT_TRUE(view->Flinging());
    EXPECT_NEAR(view->FlingVelocity(), 2000, 1) << "60 pixels up in the last 30 ms";
    run(300ms);
    float mid = view->Offset();
    EXPECT_GT(mid, 80 + 300);
    EXPECT_TRUE(root->Animating());
    run(1300ms);
    EXPECT_FALSE(view->Flinging());
    EXPECT_FALSE(root->Animating());
    float end = view->Offset();
    EXPECT_NEAR(end, 80 + 2000 * 0.325, 8) << "at most velocity x tau in all";
    EXPECT_LE(end, 80 + 2000 * 0.325);
    run(200ms);
    EXPECT_EQ(view->Offset(), end) << "stopped";
}

TEST_F(ScrollTest, AFlingThatReachesTheEndStopsThereAtOnce) {
    setContent(300);
    drag(90, {70, 50, 30, 10});
    ASSERT_TRUE(view->Flinging());
    run(100ms);
    EXPECT_FLOAT_EQ(view->Offset(), 200);
    EXPECT_FALSE(view->Flinging());
    EXPECT_FALSE(root->Animating());
}

TEST_F(ScrollTest, APressStopsAFlingWhereItIs) {
    drag(90, {70, 50, 30, 10});
    run(100ms);
    float reached = view->Offset();
    root->Pointer(50, 50, 1, 0);
    EXPECT_FALSE(view->Flinging());
    run(100ms);
    EXPECT_FLOAT_EQ(view->Offset(), reached);
    root->Pointer(50, 50, 0, 1);
}

TEST_F(ScrollTest, ReleasingAfterHoldingStillDoesNotFling) {
    drag(90, {70, 50, 30}, false);
    clock.Advance(101ms);
    root->Pointer(50, 30, 0, 1);
    EXPECT_FALSE(view->Flinging());
    EXPECT_FLOAT_EQ(view->Offset(), 60);
    EXPECT_FALSE(root->Animating());
}

TEST_F(ScrollTest, BarPressOffTheThumbCentresItOnThePointer) {
    glide::Rect t = view->Thumb(root->cx());
    EXPECT_EQ(t, (glide::Rect{193, 3, 197, 35})) << "4 wide, at least 32 long, inset 3";
    EXPECT_TRUE(view->Claims(root->cx(), 190, 80));
    root->Pointer(195, 80, 1, 0);
    EXPECT_EQ(root->CaptureWidget(), view) << "the bar zone belongs to the view even over content";
    frame();
    t = view->Thumb(root->cx());
    EXPECT_EQ((t.Y0 + t.Y1) / 2, 80);
    EXPECT_EQ(t.Dx(), 8) << "wider while dragged";
    root->Pointer(195, 50, 1, 1);
    EXPECT_NEAR(view->Offset(), (50.0 - 16 - 3) / 62 * 920, 0.01);
    root->Pointer(195, 500, 1, 1);
    EXPECT_FLOAT_EQ(view->Offset(), 920);
    root->Pointer(195, 500, 0, 1);
    EXPECT_FALSE(view->Flinging());
    EXPECT_FALSE(view->Animating());
}

TEST_F(ScrollTest, RevealScrollsOnlyWhatIsNeeded) {
    struct Case {
        float from;
        glide::Rect r;  // in content coordinates
        float want;
    } cases[] = {
        {0, {0, 12, 10, 88}, 0},       // inside with the margin: stays
        {0, {0, 50, 10, 89}, 1},       // one pixel too low
        {0, {0, 12, 10, 89}, 0},       // too low, but its top would leave the view
        {0, {0, 300, 10, 320}, 232},   // below: its bottom 12 above the view's
        {500, {0, 300, 10, 320}, 288}, // above: its top 12 below the view's
        {0, {0, 300, 10, 500}, 288},   // taller than the view: its top wins
    };
    for (const auto& c : cases) {
        view->scrollTo(c.from);
        clock.Advance(1s);
        frame();
        root->cx().Reveal(marker.get(), {c.r.X0, c.r.Y0 - std::ptrdiff_t(c.from), c.r.X1, c.r.Y1 - std::ptrdiff_t(c.from)});
        clock.Advance(1s);
        EXPECT_FLOAT_EQ(view->Offset(), c.want) << c.r.Y0 << ".." << c.r.Y1 << " from " << c.from;
    }
    // Nothing happens for a widget outside the tree.
    auto stranger = testing::fixed(1, 1);
    root->cx().Reveal(stranger.get(), {0, 900, 1, 901});
    clock.Advance(1s);
    EXPECT_FLOAT_EQ(view->Offset(), 288);
}

TEST_F(ScrollTest, ShrinkingContentClampsTheOffset) {
    view->scrollTo(800);
    clock.Advance(1s);
    frame();
    setContent(400);
    EXPECT_FLOAT_EQ(view->Offset(), 300);
    EXPECT_EQ(content->Bounds().Y0, -300);
}

}  // namespace
}  // namespace ui
