// Layout arithmetic, design units, the wake queue, states and the mask cache.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glide/shapes.h"
#include "glide/ui/context.h"
#include "glide/ui/stack.h"
#include "glide/ui/state.h"
#include "glide/ui/test_support.h"
#include "glide/ui/wake.h"

namespace ui {
namespace {

using testing::FixedBox;

// Cx is built from Theme, so Theme has to be declared first: members are initialised in that
// order.
struct LayoutTest : ::testing::Test {
    std::shared_ptr<ui::Theme> Theme = testing::Theme(1);
    Context Cx{Theme, nullptr};

    // Measures and then places, the order Root::Draw uses, since a container may rely on sizes
    // kept from the measuring.
    void layout(const WidgetPtr& w, glide::Rect r) {
        w->Measure(Cx, {r.Dx(), r.Dy()});
        w->Place(Cx, r);
    }
};

TEST_F(LayoutTest, ColumnGivesTheExpandingChildWhatIsLeft) {
    auto a = FixedBox(100, 44), b = FixedBox(50, 20), c = FixedBox(10, 10);
    auto e = Expand(c);
    auto col = Column({a, b, e})->Padding(24)->Gap(12);
    layout(col, {0, 0, 400, 560});
    EXPECT_EQ(a->Bounds(), glide::XYWH(24, 24, 100, 44));
    // Each child starts 12 after the last one's end: 24 + 44 + 12 = 80, then 80 + 20 + 12 = 112.
    // The expanding one runs to 560 - 24 = 536, so it is 424 high.
    EXPECT_EQ(b->Bounds(), glide::XYWH(24, 80, 50, 20));
    EXPECT_EQ(e->Bounds(), glide::XYWH(24, 112, 352, 424));
    EXPECT_EQ(c->Bounds(), e->Bounds());
    // When measuring, e counts with its child's own height of 10; the two gaps add 24.
    EXPECT_EQ(col->Measure(Cx, {400, 560}), (Size{48 + 100, 48 + 44 + 20 + 10 + 24}));
}

TEST_F(LayoutTest, ExpandingChildrenShareTheRemainderLaterOnesFirst) {
    auto e1 = Expand(FixedBox(1, 1)), e2 = Expand(FixedBox(1, 1));
    auto row = Row({e1, e2});
    layout(row, {0, 0, 101, 10});
    // 101 does not halve evenly: the first gets 101 / 2 = 50 and the second the 51 left, starting
    // at 50.
    EXPECT_EQ(e1->Bounds().Dx(), 50);
    EXPECT_EQ(e2->Bounds().Dx(), 51);
    EXPECT_EQ(e2->Bounds().X0, 50);
}

TEST_F(LayoutTest, AlignmentAcrossTheAxis) {
    struct Case {
        ui::Align Align;
        glide::Rect Want;
    } cases[] = {
        {Align::Start, {0, 0, 30, 20}},
        {Align::Centre, {0, 12, 30, 32}},
        {Align::End, {0, 24, 30, 44}},
        {Align::Stretch, {0, 0, 30, 44}},
    };
    // Centred, the child has (44 - 20) / 2 = 12 above it; along the row it keeps its own 30 in
    // every case.
    for (const auto& c : cases) {
        auto child = FixedBox(30, 20);
        auto row = Row({child})->Align(c.Align);
        layout(row, {0, 0, 200, 44});
        EXPECT_EQ(child->Bounds(), c.Want) << int(c.Align);
    }
    // A child taller than the row is cut to the row's height.
    auto tall = FixedBox(30, 80);
    layout(Row({tall}), {0, 0, 200, 44});
    EXPECT_EQ(tall->Bounds(), (glide::Rect{0, 0, 30, 44}));
}

TEST_F(LayoutTest, OverflowingChildrenKeepTheirSize) {
    auto a = FixedBox(10, 300), b = FixedBox(10, 300);
    auto e = Expand(FixedBox(1, 1));
    layout(Column({a, b, e}), {0, 0, 50, 400});
    // The two fixed boxes need 600 of the 400, so b runs past the column's end and the expanding
    // child gets 0, not a negative height.
    EXPECT_EQ(b->Bounds(), glide::XYWH(0, 300, 10, 300));
    EXPECT_EQ(e->Bounds().Dy(), 0);
}

TEST_F(LayoutTest, LessRoomThanPaddingPlacesChildrenInTheZeroRectangle) {
    auto a = FixedBox(10, 10);
    auto e = Expand(FixedBox(1, 1));
    // A 40 by 40 rectangle cannot hold 24 of padding on both sides (48), which leaves the children
    // a rectangle of zeros instead of one turned inside out.
    layout(Column({a, e})->Padding(24), {100, 100, 140, 140});
    EXPECT_EQ(a->Bounds(), (glide::Rect{0, 0, 0, 10})) << "no width across, its own height along";
    EXPECT_EQ(e->Bounds(), (glide::Rect{0, 10, 0, 10}));
}

// 1.5 * 3 = 4.5 must give 5, which cutting off or rounding halves to even would make 4.
TEST(Px, RoundsHalfUp) {
    struct Case {
        float Scale, V;
        std::ptrdiff_t Want;
    } cases[] = {{1.25f, 12, 15}, {1.5f, 10, 15}, {1, 24, 24}, {1.5f, 3, 5}, {2, 0.25f, 1}, {1.75f, 2, 4}};
    for (const auto& c : cases) {
        auto t = std::make_shared<Theme>();
        t->Scale = c.Scale;
        EXPECT_EQ(Context(t, nullptr).Px(c.V), c.Want) << c.V << " at " << c.Scale;
    }
}

TEST(Theme, FacesFollowTheScaleAndAccentSetsFocusToo) {
    auto t1 = testing::Theme(1), t2 = testing::Theme(2);
    EXPECT_EQ(t1->Radius, 10);
    EXPECT_EQ(t2->Radius, 20);
    EXPECT_EQ(t1->Focus, glide::TextPrimary);
    EXPECT_EQ(t1->Accent, glide::Accent);
    EXPECT_GT(t2->Body->Height(), t1->Body->Height() * 19 / 10);
    EXPECT_GT(t1->Display->Height(), t1->Title->Height());
    EXPECT_GT(t1->Title->Height(), t1->Body->Height());
    t1->SetAccent(glide::Colour(0xff00ff00));
    EXPECT_EQ(t1->Accent, glide::Colour(0xff00ff00));
    EXPECT_EQ(t1->Focus, glide::Colour(0xff00ff00));
}

TEST(Wake, CallsBeforeTheLoopRunsMergeIntoOne) {
    // The wake queue is shared between tests, so a wake left by an earlier one is taken out first.
    testing::DrainWake();
    Invalidate();
    Invalidate();
    EXPECT_EQ(Wake().Size(), 1u);
    EXPECT_TRUE(testing::DrainWake());
    EXPECT_FALSE(testing::DrainWake());
}

TEST(State, SetStoresWakesAndTellsWatchersInOrder) {
    testing::DrainWake();
    auto s = NewState("a");
    std::vector<std::string> heard;
    // Reading Get inside the watcher shows that the new value is stored before anyone is told.
    s->Watch([&](const std::string& v) { heard.push_back("1:" + v + ":" + s->Get()); });
    s->Watch([&](const std::string& v) { heard.push_back("2:" + v); });
    s->Set("b");
    EXPECT_EQ(s->Get(), "b");
    EXPECT_TRUE(testing::DrainWake());
    EXPECT_EQ(heard, (std::vector<std::string>{"1:b:b", "2:b"}));
}

TEST_F(LayoutTest, MaskCacheEmptiesBeforeStoringThe257th) {
    for (int i = 1; i <= 256; i++) Cx.RoundRect(i, 4, 1);
    EXPECT_EQ(Cx.CachedMasks(), 256u);
    const glide::Mask* first = &Cx.RoundRect(1, 4, 1);
    EXPECT_EQ(first, &Cx.RoundRect(1, 4, 1)) << "a hit returns the stored mask";
    EXPECT_EQ(Cx.CachedMasks(), 256u);
    // The cache is full at 256, so this miss first empties it and then stores its one entry.
    Cx.Ring(1, 4, 1);  // same size, other kind: a new entry
    EXPECT_EQ(Cx.CachedMasks(), 1u);
    EXPECT_EQ(Cx.RoundRect(10, 10, 3), glide::RoundRect(10, 10, 3));
    Cx.DropCaches();
    EXPECT_EQ(Cx.CachedMasks(), 0u);
}

}  // namespace
}  // namespace ui
