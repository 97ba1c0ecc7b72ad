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
    testing::FakeClock Clock;
    std::shared_ptr<testing::Fixed> Content = testing::FixedBox(150, 1000);
    std::shared_ptr<testing::Fixed> Marker = testing::FixedBox(20, 20);
    std::shared_ptr<ScrollW> View = Scroll(Column({Content, Marker}));
    std::unique_ptr<ui::Root> Root = NewRoot(testing::Theme(), View);
    ui::testing::Canvas Canvas{200, 100};

    ScrollTest() { Frame(); }
    void Frame() { Root->Draw(Canvas.S); }
    void SetContent(std::ptrdiff_t h) {
        Content->Resize({150, h - 20});
        Frame();
    }
    // Frames every 16 ms for d.
    void Run(platform::Duration d) {
        for (platform::Duration t{}; t < d; t += 16ms) {
            Clock.Advance(16ms);
            Frame();
        }
    }
    // A drag on the content from y0 through the given points, 10 ms apart.
    void Drag(std::ptrdiff_t y0, std::initializer_list<std::ptrdiff_t> ys, bool release = true) {
        Root->Pointer(50, y0, 1, 0);
        std::ptrdiff_t last = y0;
        for (auto y : ys) {
            Clock.Advance(10ms);
            Root->Pointer(50, y, 1, 1);
            last = y;
        }
        if (release) Root->Pointer(50, last, 0, 1);
    }
};

TEST_F(ScrollTest, ShortContentHasNoThumbNoBarAndDoesNotMove) {
    SetContent(60);
    EXPECT_FALSE(View->Scrollable());
    EXPECT_TRUE(View->Thumb(Root->cx()).Empty());
    EXPECT_FALSE(View->Claims(Root->cx(), 195, 50));
    EXPECT_FALSE(View->scrollBy(30));
    EXPECT_FALSE(View->Wheel(Root->cx(), 1));
}

TEST_F(ScrollTest, WheelStepsEaseOutAndAddUpWhileRunning) {
    EXPECT_TRUE(View->Wheel(Root->cx(), 1));
    Clock.Advance(60ms);
    EXPECT_FLOAT_EQ(View->Offset(), 42) << "48 x (1 - 0.5^3)";
    EXPECT_TRUE(View->Animating());
    EXPECT_TRUE(View->Wheel(Root->cx(), 1));  // from the first target, not from 42
    Clock.Advance(120ms);
    EXPECT_FLOAT_EQ(View->Offset(), 96);
    EXPECT_FALSE(View->Animating());
    EXPECT_TRUE(View->Wheel(Root->cx(), -0.5f));
    Clock.Advance(120ms);
    EXPECT_FLOAT_EQ(View->Offset(), 72);
    EXPECT_TRUE(View->Wheel(Root->cx(), -10));
    Clock.Advance(120ms);
    EXPECT_FLOAT_EQ(View->Offset(), 0) << "clamped at the top";
    EXPECT_FALSE(View->Wheel(Root->cx(), -1));
}

TEST_F(ScrollTest, DragMovesTheContentAndAFlingGoesOnAndStops) {
    Drag(90, {70, 50, 30, 10});
    EXPECT_FLOAT_EQ(View->Offset(), 80);
    ASSERT_TRUE(View->Flinging());
    EXPECT_NEAR(View->FlingVelocity(), 2000, 1) << "60 pixels up in the last 30 ms";
    Run(300ms);
    float mid = View->Offset();
    EXPECT_GT(mid, 80 + 300);
    EXPECT_TRUE(Root->Animating());
    Run(1300ms);
    EXPECT_FALSE(View->Flinging());
    EXPECT_FALSE(Root->Animating());
    float end = View->Offset();
    EXPECT_NEAR(end, 80 + 2000 * 0.325, 8) << "at most velocity x tau in all";
    EXPECT_LE(end, 80 + 2000 * 0.325);
    Run(200ms);
    EXPECT_EQ(View->Offset(), end) << "stopped";
}

TEST_F(ScrollTest, AFlingThatReachesTheEndStopsThereAtOnce) {
    SetContent(300);
    Drag(90, {70, 50, 30, 10});
    ASSERT_TRUE(View->Flinging());
    Run(100ms);
    EXPECT_FLOAT_EQ(View->Offset(), 200);
    EXPECT_FALSE(View->Flinging());
    EXPECT_FALSE(Root->Animating());
}

TEST_F(ScrollTest, APressStopsAFlingWhereItIs) {
    Drag(90, {70, 50, 30, 10});
    Run(100ms);
    float reached = View->Offset();
    Root->Pointer(50, 50, 1, 0);
    EXPECT_FALSE(View->Flinging());
    Run(100ms);
    EXPECT_FLOAT_EQ(View->Offset(), reached);
    Root->Pointer(50, 50, 0, 1);
}

TEST_F(ScrollTest, ReleasingAfterHoldingStillDoesNotFling) {
    Drag(90, {70, 50, 30}, false);
    Clock.Advance(101ms);
    Root->Pointer(50, 30, 0, 1);
    EXPECT_FALSE(View->Flinging());
    EXPECT_FLOAT_EQ(View->Offset(), 60);
    EXPECT_FALSE(Root->Animating());
}

TEST_F(ScrollTest, BarPressOffTheThumbCentresItOnThePointer) {
    glide::Rect t = View->Thumb(Root->cx());
    EXPECT_EQ(t, (glide::Rect{193, 3, 197, 35})) << "4 wide, at least 32 long, inset 3";
    EXPECT_TRUE(View->Claims(Root->cx(), 190, 80));
    Root->Pointer(195, 80, 1, 0);
    EXPECT_EQ(Root->CaptureWidget(), View) << "the bar zone belongs to the view even over content";
    Frame();
    t = View->Thumb(Root->cx());
    EXPECT_EQ((t.Y0 + t.Y1) / 2, 80);
    EXPECT_EQ(t.Dx(), 8) << "wider while dragged";
    Root->Pointer(195, 50, 1, 1);
    EXPECT_NEAR(View->Offset(), (50.0 - 16 - 3) / 62 * 920, 0.01);
    Root->Pointer(195, 500, 1, 1);
    EXPECT_FLOAT_EQ(View->Offset(), 920);
    Root->Pointer(195, 500, 0, 1);
    EXPECT_FALSE(View->Flinging());
    EXPECT_FALSE(View->Animating());
}

TEST_F(ScrollTest, RevealScrollsOnlyWhatIsNeeded) {
    struct Case {
        float From;
        glide::Rect R;  // in content coordinates
        float Want;
    } cases[] = {
        {0, {0, 12, 10, 88}, 0},       // inside with the margin: stays
        {0, {0, 50, 10, 89}, 1},       // one pixel too low
        {0, {0, 12, 10, 89}, 0},       // too low, but its top would leave the view
        {0, {0, 300, 10, 320}, 232},   // below: its bottom 12 above the view's
        {500, {0, 300, 10, 320}, 288}, // above: its top 12 below the view's
        {0, {0, 300, 10, 500}, 288},   // taller than the view: its top wins
    };
    for (const auto& c : cases) {
        View->scrollTo(c.From);
        Clock.Advance(1s);
        Frame();
        Root->cx().Reveal(Marker.get(), {c.R.X0, c.R.Y0 - std::ptrdiff_t(c.From), c.R.X1, c.R.Y1 - std::ptrdiff_t(c.From)});
        Clock.Advance(1s);
        EXPECT_FLOAT_EQ(View->Offset(), c.Want) << c.R.Y0 << ".." << c.R.Y1 << " from " << c.From;
    }
    // Nothing happens for a widget outside the tree.
    auto stranger = testing::FixedBox(1, 1);
    Root->cx().Reveal(stranger.get(), {0, 900, 1, 901});
    Clock.Advance(1s);
    EXPECT_FLOAT_EQ(View->Offset(), 288);
}

TEST_F(ScrollTest, ShrinkingContentClampsTheOffset) {
    View->scrollTo(800);
    Clock.Advance(1s);
    Frame();
    SetContent(400);
    EXPECT_FLOAT_EQ(View->Offset(), 300);
    EXPECT_EQ(Content->Bounds().Y0, -300);
}

}  // namespace
}  // namespace ui
