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
using testing::FixedBox;
using testing::Probe;
using testing::Touchable;

// Codes Root::Key takes as modifiers: it keeps them to itself, so they never show up in a probe's
// Keys.
constexpr uint16_t keyLeftShift = 225, keyLeftCtrl = 224, keyRightAlt = 230;

// Three focusable probes and a touchable one in a column; probe i spans
// y = 10 + 40i .. 40 + 40i, x = 10 .. 110.
struct RootTest : ::testing::Test {
    std::vector<std::shared_ptr<Probe>> Probes;
    std::shared_ptr<Touchable> Touch = std::make_shared<Touchable>(Size{100, 30});
    std::unique_ptr<ui::Root> Root;
    ui::testing::Canvas Canvas{400, 300};

    RootTest() {
        std::vector<WidgetPtr> children;
        for (int i = 0; i < 3; i++) {
            Probes.push_back(std::make_shared<Probe>(Size{100, 30}));
            children.push_back(Probes.back());
        }
        // Touch comes fourth, at y = 130 to 160; it takes presses but not the focus.
        children.push_back(Touch);
        Root = NewRoot(testing::Theme(), Column(children)->Padding(10)->Gap(10));
        // Hits are found by the bounds that Draw sets, so without this no click would land.
        Root->Draw(Canvas.S);
    }
    // A press, then a release; each passes the other's mask as prev, since Root::Pointer tells the
    // two apart by the change.
    void Click(std::ptrdiff_t x, std::ptrdiff_t y) {
        Root->Pointer(x, y, 1, 0);
        Root->Pointer(x, y, 0, 1);
    }
    void Press(uint16_t code) {
        Root->Key(code, 1);
        Root->Key(code, 0);
    }
};

TEST_F(RootTest, PressesMoveTheFocusWithoutTheRingAndTabShowsIt) {
    Click(50, 20);
    EXPECT_EQ(Root->Focus(), Probes[0]);
    EXPECT_FALSE(Root->FocusVisible());
    Press(KeyTab);
    EXPECT_EQ(Root->Focus(), Probes[1]);
    EXPECT_TRUE(Root->FocusVisible());
    Click(50, 140);  // the touchable one cannot take the focus: it stays
    EXPECT_EQ(Root->Focus(), Probes[1]);
    EXPECT_TRUE(Root->FocusVisible());
    Click(300, 250);  // background
    EXPECT_EQ(Root->Focus(), nullptr);
    EXPECT_FALSE(Root->FocusVisible());
}

// The touchable widget is not in the order: Tab from probe 2 goes straight to probe 0.
TEST_F(RootTest, TabOrderWrapsBothWays) {
    struct Case {
        int From;  // -1: no focus
        bool Back;
        int Want;
    } cases[] = {{-1, false, 0}, {-1, true, 2}, {0, false, 1}, {2, false, 0}, {0, true, 2}, {1, true, 0}};
    for (const auto& c : cases) {
        // Either click sets the starting focus anew, so no case depends on the one before.
        if (c.From < 0)
            Click(300, 250);
        else
            Click(50, 20 + 40 * c.From);
        if (c.Back) Root->Key(keyLeftShift, 1);
        Press(KeyTab);
        if (c.Back) Root->Key(keyLeftShift, 0);
        EXPECT_EQ(Root->Focus(), Probes[size_t(c.Want)]) << "from " << c.From << (c.Back ? " back" : "");
    }
}

TEST_F(RootTest, KeyCharactersFollowTheLayoutAndModifiers) {
    struct Case {
        ui::Layout Layout;
        std::vector<uint16_t> Held;
        uint16_t Code;
        char32_t Want;
    } cases[] = {
        {LayoutUS, {}, 4, U'a'},
        {LayoutUS, {keyLeftShift}, 29, U'Z'},
        {LayoutUS, {keyLeftShift}, 31, U'@'},
        {LayoutUS, {}, 44, U' '},
        {LayoutUS, {keyLeftShift}, 56, U'?'},
        {LayoutUS, {}, 49, U'\\'},
        {LayoutUS, {}, 50, 0},
        {LayoutUS, {keyLeftCtrl}, 6, 0},
        {LayoutUS, {keyRightAlt}, 30, 0},
        {LayoutUS, {227}, 4, 0},
        {LayoutUS, {}, KeyEnter, 0},
        {LayoutGB, {keyLeftShift}, 31, U'"'},
        {LayoutGB, {keyLeftShift}, 32, U'\u00A3'},
        {LayoutGB, {keyLeftShift}, 52, U'@'},
        {LayoutGB, {}, 50, U'#'},
        {LayoutGB, {keyLeftShift}, 53, U'\u00AC'},
        {LayoutGB, {keyLeftShift}, 100, U'|'},
        {LayoutGB, {}, 49, 0},
        {LayoutGB, {keyLeftShift}, 4, U'A'},
    };
    // Probe 0 records the keys of every case; the table has no Tab, so the focus stays on it
    // throughout.
    Click(50, 20);
    for (const auto& c : cases) {
        Probes[0]->Keys.clear();
        Root->SetLayout(c.Layout);
        for (auto m : c.Held) Root->Key(m, 1);
        // Just the press is sent: its release would be a second entry in Keys, and the root keeps
        // no record of plain keys held.
        Root->Key(c.Code, 1);
        for (auto m : c.Held) Root->Key(m, 0);
        ASSERT_EQ(Probes[0]->Keys.size(), 1u);
        EXPECT_EQ(Probes[0]->Keys[0].Rune, c.Want) << "code " << c.Code;
        // A modifier still held would leak into the next case.
        EXPECT_EQ(Root->HeldMods(), 0);
    }
}

TEST_F(RootTest, ReleasesReachTheFocusAndTabActsOnlyWhenDown) {
    Click(50, 20);
    Root->Key(4, 1);
    // Value 2 is a repeat: it counts as Down as well, and for Tab below it works like a press.
    Root->Key(4, 2);
    Root->Key(4, 0);
    ASSERT_EQ(Probes[0]->Keys.size(), 3u);
    EXPECT_TRUE(Probes[0]->Keys[1].Repeat && Probes[0]->Keys[1].Down);
    EXPECT_FALSE(Probes[0]->Keys[2].Down);
    EXPECT_EQ(Probes[0]->Keys[2].Rune, 0);
    Root->Key(KeyTab, 0);
    EXPECT_EQ(Root->Focus(), Probes[0]) << "a Tab release moves nothing";
    Root->Key(KeyTab, 2);
    EXPECT_EQ(Root->Focus(), Probes[1]) << "a repeat moves";
    Probes[1]->ConsumeKeys = true;
    Root->Key(KeyTab, 1);
    EXPECT_EQ(Root->Focus(), Probes[1]) << "a consumed Tab stays with the widget";
    Root->Key(KeyEscape, 1);  // no overlay, nothing happens
    EXPECT_EQ(Root->Focus(), Probes[1]);
}

TEST_F(RootTest, LosingTheWindowFocusLetsGoOfShift) {
    Click(50, 20);
    Root->Key(keyLeftShift, 1);
    // The Shift release is never sent, as when it happens in another window; with Shift still held
    // the key would give 'A'.
    Root->WindowFocused(false);
    Root->WindowFocused(true);
    Root->Key(4, 1);
    EXPECT_EQ(Probes[0]->Keys.back().Rune, U'a');
}

TEST_F(RootTest, CaptureKeepsThePointerUntilRelease) {
    Root->Pointer(50, 20, 1, 0);
    Root->Pointer(50, 60, 1, 1);  // over probe 1 now, still probe 0's
    Root->Pointer(50, 60, 0, 1);
    ASSERT_EQ(Probes[0]->Pointers.size(), 3u);
    EXPECT_EQ(Probes[0]->Pointers[1].Kind, PointerMove);
    EXPECT_EQ(Probes[0]->Pointers[2].Kind, PointerRelease);
    EXPECT_TRUE(Probes[1]->Pointers.empty());
    // The hover follows the pointer even under a capture, so probe 0 heard it leave while still
    // getting the events.
    EXPECT_EQ(Root->HoverWidget(), Probes[1]);
    EXPECT_EQ(Probes[0]->Hovers, (std::vector<bool>{true, false}));
    EXPECT_EQ(Root->CaptureWidget(), nullptr);
    Root->Pointer(50, 60, 0, 0);
    EXPECT_EQ(Probes[1]->Pointers.size(), 1u) << "without a capture the hover gets moves";
    // No capture is left, so the shape is that of probe 1, the hovered widget.
    EXPECT_EQ(Root->Cursor(), CursorShape::Text);
}

TEST_F(RootTest, OverlaysBlockTheContentAndGiveTheFocusBack) {
    Click(50, 60);
    auto inside = std::make_shared<Probe>(Size{80, 40});
    int dismissed = 0;
    Root->OpenOverlay(inside, false, glide::XYWH(10, 50, 100, 30), [&] { dismissed++; });
    // An overlay gets its bounds in Draw, and presses are judged inside or outside by them.
    Root->Draw(Canvas.S);
    // y = 50 + 30 + 4 = 84; the probe's own width of 80 is raised to the anchor's 100.
    EXPECT_EQ(inside->Bounds(), glide::XYWH(10, 84, 100, 40)) << "below its anchor, as wide as it";
    // The focus is still on probe 1, outside the overlay's layer, so Tab takes the layer's first
    // focusable widget.
    Press(KeyTab);
    EXPECT_EQ(Root->Focus(), inside);
    Probes[0]->Pointers.clear();
    Root->Pointer(50, 20, 1, 0);  // outside: closes it and reaches nobody
    Root->Pointer(50, 20, 0, 1);
    EXPECT_EQ(Root->Overlays(), 0u);
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(Probes[0]->Pointers.size() == 1 && Probes[0]->Pointers[0].Kind == PointerRelease)
        << "only the release after the overlay went reaches the content";
    // Probe 1 had the focus when the overlay opened and gets it back, although the press landed
    // over probe 0.
    EXPECT_EQ(Root->Focus(), Probes[1]);

    auto modal = std::make_shared<Probe>(Size{100, 50});
    Root->OpenOverlay(modal, true);
    Root->Draw(Canvas.S);
    // (400 - 100) / 2 = 150 and (300 - 50) / 2 = 125.
    EXPECT_EQ(modal->Bounds(), glide::XYWH(150, 125, 100, 50));
    Root->Pointer(5, 5, 1, 0);
    Root->Pointer(5, 5, 0, 1);
    EXPECT_EQ(Root->Overlays(), 1u) << "a press outside a modal overlay is ignored";
    Root->Key(KeyEscape, 1);
    EXPECT_EQ(Root->Overlays(), 0u);
}

TEST_F(RootTest, OverlayOpensAboveItsAnchorWhenBelowDoesNotFit) {
    auto pop = std::make_shared<Probe>(Size{50, 100});
    // Below, it would end at 250 + 20 + 4 + 100 = 374, past the limit of 300 - 8 = 292.
    Root->OpenOverlay(pop, false, glide::XYWH(380, 250, 40, 20));
    Root->Draw(Canvas.S);
    // Above the anchor (250 - 4 - 100) and pushed left to keep the 8-pixel
    // margin.
    EXPECT_EQ(pop->Bounds(), glide::XYWH(342, 146, 50, 100));
}

// A scroll view 100 high over a column of buttons, inside an outer one.
struct ScrollRouting : ::testing::Test {
    // Moved on by hand, so scrolling can run to its end without waiting.
    testing::FakeClock Clock;
    int Fired = 0;
    // The member hides the function Button inside the class, hence the ui:: on the call.
    std::shared_ptr<ButtonW> Button = ui::Button("Go", [this] { Fired++; });
    std::shared_ptr<ScrollW> Inner;
    std::shared_ptr<ScrollW> Outer;
    std::unique_ptr<ui::Root> Root;
    ui::testing::Canvas Canvas{300, 200};

    ScrollRouting() {
        Inner = Scroll(Column({Button, FixedBox(100, 300)}));
        auto innerBox = std::make_shared<testing::Sized>(Size{200, 100}, Inner);
        // 20 + 100 + 400 = 520 high in a window of 200, so the outer view can scroll too; the
        // 10-wide box shifts the inner one to the right.
        Outer = Scroll(Column({FixedBox(100, 20), Row({FixedBox(10, 100), innerBox}), FixedBox(100, 400)}));
        Root = NewRoot(testing::Theme(), Outer);
        Root->Draw(Canvas.S);
    }
};

TEST_F(ScrollRouting, WheelMovesTheInnerViewThenTheOuter) {
    ASSERT_TRUE(Inner->Scrollable());
    // Stays valid through the test: scrolling the inner view moves its content, not its own
    // bounds, and the outer one moves only at the end.
    std::ptrdiff_t x = 50, y = Inner->Bounds().Y0 + 10;
    ASSERT_GE(x, Inner->Bounds().X0);
    Root->Scroll(x, y, 1);
    // The offset is read a second later, once the motion from the wheel is over.
    Clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Inner->Offset(), 48);
    EXPECT_EQ(Outer->Offset(), 0);
    Root->Scroll(x, y, 10);  // to the inner one's end
    Clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Inner->Offset(), Inner->MaxOffset());
    Root->Scroll(x, y, 1);
    Clock.Advance(std::chrono::seconds(1));
    // 48 is one notch, so nothing of the ten before spilled over to the outer view.
    EXPECT_EQ(Outer->Offset(), 48) << "the inner view is at its end: the outer one moves";
    EXPECT_EQ(Inner->Offset(), Inner->MaxOffset());
}

TEST_F(ScrollRouting, VerticalDragOnAButtonScrollsInsteadOfFiring) {
    glide::Rect b = Button->Bounds();
    std::ptrdiff_t x = b.X0 + 10, y = b.Y0 + 20;
    Root->Pointer(x, y, 1, 0);
    Root->Pointer(x, y - 5, 1, 1);  // not yet past 10 pixels
    EXPECT_EQ(Root->CaptureWidget(), Button);
    // 1 across and 12 up: mostly vertical and 13 in sum, past the 10.
    Root->Pointer(x + 1, y - 12, 1, 1);
    EXPECT_EQ(Root->CaptureWidget(), Inner) << "the innermost scroll view takes over";
    EXPECT_FALSE(Button->Pressed());
    Clock.Advance(std::chrono::milliseconds(300));
    // The release goes to the scroll view, and the button has had its cancel, so nothing fires.
    Root->Pointer(x + 1, y - 12, 0, 1);
    EXPECT_EQ(Fired, 0);
    EXPECT_EQ(Inner->Offset(), 12) << "scrolled from the press point";
}

TEST_F(ScrollRouting, HorizontalDragOnAButtonDoesNotScroll) {
    glide::Rect b = Button->Bounds();
    std::ptrdiff_t x = b.X0 + 10, y = b.Y0 + 20;
    Root->Pointer(x, y, 1, 0);
    // 30 across against 3 up is not mostly vertical, so the button keeps the capture however far
    // the pointer goes.
    Root->Pointer(x + 30, y - 3, 1, 1);
    Root->Pointer(x + 3, y, 1, 1);
    EXPECT_EQ(Root->CaptureWidget(), Button);
    Root->Pointer(x + 3, y, 0, 1);
    EXPECT_EQ(Fired, 1) << "released back on the button";
    EXPECT_EQ(Inner->Offset(), 0);
}

}  // namespace
}  // namespace ui
