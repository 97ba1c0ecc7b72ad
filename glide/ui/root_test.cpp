// Input routing through the root: hover, capture, focus and Tab order, key
// characters under both layouts, overlays, wheel routing and drags handed
// over to scroll views.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "glide/ui/button.h"
#include "glide/ui/keys.h"
#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/test_support.h"

namespace ui {
namespace {

using testing::Canvas;
using testing::fixed;
using testing::Probe;
using testing::Touchable;

constexpr uint16_t KeyLeftShift = 225, KeyLeftCtrl = 224, KeyRightAlt = 230;

// Three focusable probes and a touchable one in a column; probe i spans
// y = 10 + 40i .. 40 + 40i, x = 10 .. 110.
struct RootTest : ::testing::Test {
    std::vector<std::shared_ptr<Probe>> probes;
    std::shared_ptr<Touchable> touch = std::make_shared<Touchable>(Size{100, 30});
    std::unique_ptr<Root> root;
    Canvas canvas{400, 300};

    RootTest() {
        std::vector<WidgetPtr> children;
        for (int i = 0; i < 3; i++) {
            probes.push_back(std::make_shared<Probe>(Size{100, 30}));
            children.push_back(probes.back());
        }
        children.push_back(touch);
        root = NewRoot(testing::theme(), Column(children)->Padding(10)->Gap(10));
        root->Draw(canvas.s);
    }
    void click(std::ptrdiff_t x, std::ptrdiff_t y) {
        root->Pointer(x, y, 1, 0);
        root->Pointer(x, y, 0, 1);
    }
    void press(uint16_t code) {
        root->Key(code, 1);
        root->Key(code, 0);
    }
};

TEST_F(RootTest, PressesMoveTheFocusWithoutTheRingAndTabShowsIt) {
    click(50, 20);
    EXPECT_EQ(root->Focus(), probes[0]);
    EXPECT_FALSE(root->FocusVisible());
    press(KeyTab);
    EXPECT_EQ(root->Focus(), probes[1]);
    EXPECT_TRUE(root->FocusVisible());
    click(50, 140);  // the touchable one cannot take the focus: it stays
    EXPECT_EQ(root->Focus(), probes[1]);
    EXPECT_TRUE(root->FocusVisible());
    click(300, 250);  // background
    EXPECT_EQ(root->Focus(), nullptr);
    EXPECT_FALSE(root->FocusVisible());
}

TEST_F(RootTest, TabOrderWrapsBothWays) {
    struct Case {
        int from;  // -1: no focus
        bool back;
        int want;
    } cases[] = {{-1, false, 0}, {-1, true, 2}, {0, false, 1}, {2, false, 0}, {0, true, 2}, {1, true, 0}};
    for (const auto& c : cases) {
        if (c.from < 0)
            click(300, 250);
        else
            click(50, 20 + 40 * c.from);
        if (c.back) root->Key(KeyLeftShift, 1);
        press(KeyTab);
        if (c.back) root->Key(KeyLeftShift, 0);
        EXPECT_EQ(root->Focus(), probes[size_t(c.want)]) << "from " << c.from << (c.back ? " back" : "");
    }
}

TEST_F(RootTest, KeyCharactersFollowTheLayoutAndModifiers) {
    struct Case {
        Layout layout;
        std::vector<uint16_t> held;
        uint16_t code;
        char32_t want;
    } cases[] = {
        {LayoutUS, {}, 4, U'a'},
        {LayoutUS, {KeyLeftShift}, 29, U'Z'},
        {LayoutUS, {KeyLeftShift}, 31, U'@'},
        {LayoutUS, {}, 44, U' '},
        {LayoutUS, {KeyLeftShift}, 56, U'?'},
        {LayoutUS, {}, 49, U'\\'},
        {LayoutUS, {}, 50, 0},
        {LayoutUS, {KeyLeftCtrl}, 6, 0},
        {LayoutUS, {KeyRightAlt}, 30, 0},
        {LayoutUS, {227}, 4, 0},
        {LayoutUS, {}, KeyEnter, 0},
        {LayoutGB, {KeyLeftShift}, 31, U'"'},
        {LayoutGB, {KeyLeftShift}, 32, U'\u00A3'},
        {LayoutGB, {KeyLeftShift}, 52, U'@'},
        {LayoutGB, {}, 50, U'#'},
        {LayoutGB, {KeyLeftShift}, 53, U'\u00AC'},
        {LayoutGB, {KeyLeftShift}, 100, U'|'},
        {LayoutGB, {}, 49, 0},
        {LayoutGB, {KeyLeftShift}, 4, U'A'},
    };
    click(50, 20);
    for (const auto& c : cases) {
        probes[0]->keys.clear();
        root->SetLayout(c.layout);
        for (auto m : c.held) root->Key(m, 1);
        root->Key(c.code, 1);
        for (auto m : c.held) root->Key(m, 0);
        ASSERT_EQ(probes[0]->keys.size(), 1u);
        EXPECT_EQ(probes[0]->keys[0].Rune, c.want) << "code " << c.code;
        EXPECT_EQ(root->HeldMods(), 0);
    }
}

TEST_F(RootTest, ReleasesReachTheFocusAndTabActsOnlyWhenDown) {
    click(50, 20);
    root->Key(4, 1);
    root->Key(4, 2);
    root->Key(4, 0);
    ASSERT_EQ(probes[0]->keys.size(), 3u);
    EXPECT_TRUE(probes[0]->keys[1].Repeat && probes[0]->keys[1].Down);
    EXPECT_FALSE(probes[0]->keys[2].Down);
    EXPECT_EQ(probes[0]->keys[2].Rune, 0);
    root->Key(KeyTab, 0);
    EXPECT_EQ(root->Focus(), probes[0]) << "a Tab release moves nothing";
    root->Key(KeyTab, 2);
    EXPECT_EQ(root->Focus(), probes[1]) << "a repeat moves";
    probes[1]->consumeKeys = true;
    root->Key(KeyTab, 1);
    EXPECT_EQ(root->Focus(), probes[1]) << "a consumed Tab stays with the widget";
    root->Key(KeyEscape, 1);  // no overlay, nothing happens
    EXPECT_EQ(root->Focus(), probes[1]);
}

TEST_F(RootTest, LosingTheWindowFocusLetsGoOfShift) {
    click(50, 20);
    root->Key(KeyLeftShift, 1);
    root->WindowFocused(false);
    root->WindowFocused(true);
    root->Key(4, 1);
    EXPECT_EQ(probes[0]->keys.back().Rune, U'a');
}

TEST_F(RootTest, CaptureKeepsThePointerUntilRelease) {
    root->Pointer(50, 20, 1, 0);
    root->Pointer(50, 60, 1, 1);  // over probe 1 now, still probe 0's
    root->Pointer(50, 60, 0, 1);
    ASSERT_EQ(probes[0]->pointers.size(), 3u);
    EXPECT_EQ(probes[0]->pointers[1].Kind, PointerMove);
    EXPECT_EQ(probes[0]->pointers[2].Kind, PointerRelease);
    EXPECT_TRUE(probes[1]->pointers.empty());
    EXPECT_EQ(root->HoverWidget(), probes[1]);
    EXPECT_EQ(probes[0]->hovers, (std::vector<bool>{true, false}));
    EXPECT_EQ(root->CaptureWidget(), nullptr);
    root->Pointer(50, 60, 0, 0);
    EXPECT_EQ(probes[1]->pointers.size(), 1u) << "without a capture the hover gets moves";
    EXPECT_EQ(root->Cursor(), CursorShape::Text);
}

TEST_F(RootTest, OverlaysBlockTheContentAndGiveTheFocusBack) {
    click(50, 60);
    auto inside = std::make_shared<Probe>(Size{80, 40});
    int dismissed = 0;
    root->OpenOverlay(inside, false, glide::XYWH(10, 50, 100, 30), [&] { dismissed++; });
    root->Draw(canvas.s);
    EXPECT_EQ(inside->Bounds(), glide::XYWH(10, 84, 100, 40)) << "below its anchor, as wide as it";
    press(KeyTab);
    EXPECT_EQ(root->Focus(), inside);
    probes[0]->pointers.clear();
    root->Pointer(50, 20, 1, 0);  // outside: closes it and reaches nobody
    root->Pointer(50, 20, 0, 1);
    EXPECT_EQ(root->Overlays(), 0u);
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(probes[0]->pointers.size() == 1 && probes[0]->pointers[0].Kind == PointerRelease)
        << "only the release after the overlay went reaches the content";
    EXPECT_EQ(root->Focus(), probes[1]);

    auto modal = std::make_shared<Probe>(Size{100, 50});
    root->OpenOverlay(modal, true);
    root->Draw(canvas.s);
    EXPECT_EQ(modal->Bounds(), glide::XYWH(150, 125, 100, 50));
    root->Pointer(5, 5, 1, 0);
    root->Pointer(5, 5, 0, 1);
    EXPECT_EQ(root->Overlays(), 1u) << "a press outside a modal overlay is ignored";
    root->Key(KeyEscape, 1);
    EXPECT_EQ(root->Overlays(), 0u);
}

TEST_F(RootTest, OverlayOpensAboveItsAnchorWhenBelowDoesNotFit) {
    auto pop = std::make_shared<Probe>(Size{50, 100});
    root->OpenOverlay(pop, false, glide::XYWH(380, 250, 40, 20));
    root->Draw(canvas.s);
    // Above the anchor (250 - 4 - 100) and pushed left to keep the 8-pixel
    // margin.
    EXPECT_EQ(pop->Bounds(), glide::XYWH(342, 146, 50, 100));
}

// A scroll view 100 high over a column of buttons, inside an outer one.
struct ScrollRouting : ::testing::Test {
    testing::FakeClock clock;
    int fired = 0;
    std::shared_ptr<ButtonW> button = Button("Go", [this] { fired++; });
    std::shared_ptr<ScrollW> inner;
    std::shared_ptr<ScrollW> outer;
    std::unique_ptr<Root> root;
    Canvas canvas{300, 200};

    ScrollRouting() {
        inner = Scroll(Column({button, fixed(100, 300)}));
        auto innerBox = std::make_shared<testing::Sized>(Size{200, 100}, inner);
        outer = Scroll(Column({fixed(100, 20), Row({fixed(10, 100), innerBox}), fixed(100, 400)}));
        root = NewRoot(testing::theme(), outer);
        root->Draw(canvas.s);
    }
};

TEST_F(ScrollRouting, WheelMovesTheInnerViewThenTheOuter) {
    ASSERT_TRUE(inner->Scrollable());
    std::ptrdiff_t x = 50, y = inner->Bounds().Y0 + 10;
    ASSERT_GE(x, inner->Bounds().X0);
    root->Scroll(x, y, 1);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(inner->Offset(), 48);
    EXPECT_EQ(outer->Offset(), 0);
    root->Scroll(x, y, 10);  // to the inner one's end
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(inner->Offset(), inner->MaxOffset());
    root->Scroll(x, y, 1);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(outer->Offset(), 48) << "the inner view is at its end: the outer one moves";
    EXPECT_EQ(inner->Offset(), inner->MaxOffset());
}

TEST_F(ScrollRouting, VerticalDragOnAButtonScrollsInsteadOfFiring) {
    glide::Rect b = button->Bounds();
    std::ptrdiff_t x = b.X0 + 10, y = b.Y0 + 20;
    root->Pointer(x, y, 1, 0);
    root->Pointer(x, y - 5, 1, 1);  // not yet past 10 pixels
    EXPECT_EQ(root->CaptureWidget(), button);
    root->Pointer(x + 1, y - 12, 1, 1);
    EXPECT_EQ(root->CaptureWidget(), inner) << "the innermost scroll view takes over";
    EXPECT_FALSE(button->Pressed());
    clock.Advance(std::chrono::milliseconds(300));
    root->Pointer(x + 1, y - 12, 0, 1);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(inner->Offset(), 12) << "scrolled from the press point";
}

TEST_F(ScrollRouting, HorizontalDragOnAButtonDoesNotScroll) {
    glide::Rect b = button->Bounds();
    std::ptrdiff_t x = b.X0 + 10, y = b.Y0 + 20;
    root->Pointer(x, y, 1, 0);
    root->Pointer(x + 30, y - 3, 1, 1);
    root->Pointer(x + 3, y, 1, 1);
    EXPECT_EQ(root->CaptureWidget(), button);
    root->Pointer(x + 3, y, 0, 1);
    EXPECT_EQ(fired, 1) << "released back on the button";
    EXPECT_EQ(inner->Offset(), 0);
}

}  // namespace
}  // namespace ui
