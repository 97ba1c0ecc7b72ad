// The text, button and field controls driven through the root.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glide/ui/button.h"
#include "glide/ui/field.h"
#include "glide/ui/keys.h"
#include "glide/ui/root.h"
#include "glide/ui/stack.h"
#include "glide/ui/state.h"
#include "glide/ui/test_support.h"
#include "glide/ui/text.h"

namespace ui {
namespace {

using testing::Canvas;

constexpr uint16_t keyLeftCtrl = 224;

// A field at (0, 0, 240, 44) and a button below it.
struct ControlsTest : ::testing::Test {
    // Members are built in the order they are declared, so the state must come before the field
    // bound to it, and both controls before the root that holds them.
    std::shared_ptr<State> Value = NewState("");
    std::vector<std::string> Submitted;
    int Fired = 0;
    std::shared_ptr<FieldW> Field = TextField(Value, "Type here")->OnSubmit([this](const std::string& s) {
        Submitted.push_back(s);
    });
    std::shared_ptr<ButtonW> Button = ui::Button("Go", [this] { Fired++; });
    std::unique_ptr<ui::Root> Root = NewRoot(testing::Theme(), Column({Field, Button}));
    ui::testing::Canvas Canvas{400, 200};

    // Draws one frame first, so the controls have bounds before a test reads them or points at
    // them.
    ControlsTest() { Frame(); }
    void Frame() { Root->Draw(Canvas.S); }
    glide::Face& Body() { return *Root->Theme().Body; }
    // A press and then a release inside the field: the third argument is the buttons down now, the
    // fourth those down before. At x 5 the click is left of the 14-unit padding, so the caret
    // lands at 0.
    void FocusField() {
        Root->Pointer(5, 20, 1, 0);
        Root->Pointer(5, 20, 0, 1);
    }
    // The second argument is 1 for a press and 0 for a release; the tests below pass 2 for the
    // repeats of a held key.
    void key(uint16_t code) {
        Root->Key(code, 1);
        Root->Key(code, 0);
    }
    void Type(std::string_view s) {
        // Letter codes run on from 4, so 'a' is 4 and 'h' is 11. Only lower-case letters and
        // spaces can be typed this way.
        for (char c : s) key(c == ' ' ? KeySpace : uint16_t(4 + (c - 'a')));
    }
    // The caret's x in the canvas, found from its pixels: the leftmost
    // TextPrimary column in the field's middle row.
    std::ptrdiff_t CaretColumn() {
        glide::Rect b = Field->Bounds();
        std::ptrdiff_t y = b.Y0 + b.Dy() / 2;
        for (std::ptrdiff_t x = b.X0; x < b.X1; x++) {
            // The caret is the only solid TextPrimary run the full bar high.
            if (Canvas.S.At(x, y) == glide::TextPrimary && Canvas.S.At(x, y - 6) == glide::TextPrimary &&
                Canvas.S.At(x, y + 6) == glide::TextPrimary)
                return x;
        }
        // No column matched, which is how a test sees that the caret is not drawn.
        return -1;
    }
};

TEST_F(ControlsTest, FieldEditingKeys) {
    struct Case {
        std::string Before;
        size_t Caret;
        uint16_t Code;
        std::string After;
        size_t CaretAfter;
    } cases[] = {
        {"abc", 3, KeyBackspace, "ab", 2},  {"abc", 0, KeyBackspace, "abc", 0}, {"abc", 1, KeyDelete, "ac", 1},
        {"abc", 3, KeyDelete, "abc", 3},    {"abc", 2, KeyHome, "abc", 0},      {"abc", 1, KeyUp, "abc", 0},
        {"abc", 1, KeyEnd, "abc", 3},       {"abc", 0, KeyDown, "abc", 3},      {"abc", 3, KeyRight, "abc", 3},
        {"abc", 1, KeyRight, "abc", 2},     {"abc", 0, KeyLeft, "abc", 0},      {"abc", 1, 5, "abbc", 2},
        {"a\u00e9c", 2, KeyBackspace, "ac", 1}, {"", 0, KeySpace, " ", 1},
    };
    FocusField();
    int heard = 0;
    Value->Watch([&](const std::string&) { heard++; });
    for (const auto& c : cases) {
        Value->Set(c.Before);
        // Setting the state leaves the caret where the last case put it, so End brings it to a
        // known place and Left walks it back: for caret 1 in "abc", two presses.
        key(KeyEnd);
        for (size_t i = CharCount(c.Before); i > c.Caret; i--) key(KeyLeft);
        ASSERT_EQ(Field->Caret(), c.Caret);
        // The setup above also notified the watcher and woke the loop; both are cleared so that
        // the checks see only the key under test.
        heard = 0;
        testing::DrainWake();
        Root->Key(c.Code, 1);
        EXPECT_EQ(Value->Get(), c.After) << c.Before << " key " << c.Code;
        EXPECT_EQ(Field->Caret(), c.CaretAfter) << c.Before << " key " << c.Code;
        EXPECT_EQ(heard, 1) << "written back even when unchanged";
        EXPECT_TRUE(testing::DrainWake());
        Root->Key(c.Code, 0);
    }
}

// Enter returns before the field writes its value back, so the watcher hears nothing while the
// callback gets the text.
TEST_F(ControlsTest, EnterSubmitsWithoutWritingBackAndCtrlLettersInsertNothing) {
    FocusField();
    Type("hello");
    int heard = 0;
    Value->Watch([&](const std::string&) { heard++; });
    key(KeyEnter);
    EXPECT_EQ(Submitted, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(heard, 0);
    // A rune of 0 is within the field's refused range, 31 and below, so the press is reported as
    // not handled.
    EXPECT_TRUE(Field->Key(Root->cx(), {.Code = 6, .Down = true, .Rune = 0, .Mods = ModCtrl}) == false);
    // The same key again through the root, with Ctrl held down around it: the text must stay as it
    // was.
    Root->Key(keyLeftCtrl, 1);
    key(6);
    Root->Key(keyLeftCtrl, 0);
    EXPECT_EQ(Value->Get(), "hello");
    // Releases are consumed except Tab's and Escape's, which go to the root.
    EXPECT_TRUE(Field->Key(Root->cx(), {.Code = 4, .Down = false}));
    EXPECT_FALSE(Field->Key(Root->cx(), {.Code = KeyTab, .Down = false}));
    // The field refuses Tab on the press as well, which lets the root move the focus on to the
    // button.
    key(KeyTab);
    EXPECT_EQ(Root->Focus(), Button);
}

TEST_F(ControlsTest, CaretShowsWhereTheTextEnds) {
    FocusField();
    Type("hello");
    Frame();
    glide::Rect area = Field->inner(Root->cx());
    EXPECT_EQ(CaretColumn(), area.X0 + Body().Measure("hello"));
    // The caret is still 5 here. Drawing is what limits it to the new length, so the frame must
    // come before the check for 2.
    Value->Set("he");  // shorter, from outside
    Frame();
    EXPECT_EQ(Field->Caret(), 2u);
    EXPECT_EQ(CaretColumn(), area.X0 + Body().Measure("he"));
    Root->WindowFocused(false);
    Frame();
    EXPECT_EQ(CaretColumn(), -1) << "no caret while the window has no keyboard";
}

// The field is 240 wide with 14 of padding on each side, so 212 pixels show. The scroll is then
// the text's width less 210, which draws the caret 2 pixels before the right edge.
TEST_F(ControlsTest, TypingPastTheEdgeScrollsAndHomeScrollsBack) {
    FocusField();
    std::string text;
    for (int i = 0; i < 8; i++) text += "abcdef ";
    Type(text);
    Frame();
    glide::Rect area = Field->inner(Root->cx());
    std::ptrdiff_t width = Body().Measure(text);
    ASSERT_GT(width, area.Dx());
    EXPECT_EQ(Field->TextScroll(), width - (area.Dx() - 2));
    EXPECT_EQ(CaretColumn(), area.X1 - 2) << "the caret stays 2 pixels inside";
    // Home only moves the caret; the next frame finds it left of the visible part and brings the
    // scroll back to 0.
    key(KeyHome);
    Frame();
    EXPECT_EQ(Field->TextScroll(), 0);
    EXPECT_EQ(CaretColumn(), area.X0);
}

// The click lands one pixel past two bullets, so it gives index 2 only if the caret is measured on
// the bullets and not on the hidden letters. Backspace then removes 'b' from the real value.
TEST_F(ControlsTest, PasswordShowsBulletsAndMeasuresTheCaretOnThem) {
    auto secret = NewState("abc");
    auto pw = TextField(secret, "")->Password();
    auto r = NewRoot(testing::Theme(), Column({pw}));
    ui::testing::Canvas c(400, 100);
    r->Draw(c.S);
    EXPECT_EQ(pw->shown(), "\u2022\u2022\u2022");
    glide::Face& f = *r->Theme().Body;
    std::ptrdiff_t left = pw->inner(r->cx()).X0;
    r->Pointer(left + f.Measure("\u2022\u2022") + 1, 20, 1, 0);
    EXPECT_EQ(pw->Caret(), 2u);
    r->Key(KeyBackspace, 1);
    EXPECT_EQ(secret->Get(), "ac");
}

TEST_F(ControlsTest, ClicksPlaceTheCaretAtTheNearestBoundary) {
    Value->Set("hello");
    Frame();
    std::ptrdiff_t left = Field->inner(Root->cx()).X0;
    // A boundary pair whose midpoint is a whole pixel: a click exactly there
    // picks the earlier index.
    size_t tie = 0;
    std::ptrdiff_t mid = -1;
    // Looks for two neighbouring boundaries with an even sum: 10 and 16 meet at 13, three pixels
    // from each, while 10 and 17 have no whole pixel midway.
    for (size_t i = 0; i < 5 && mid < 0; i++) {
        std::ptrdiff_t a = Body().Measure(prefix("hello", i)), b = Body().Measure(prefix("hello", i + 1));
        if ((a + b) % 2 == 0) {
            tie = i;
            mid = (a + b) / 2;
        }
    }
    // Without such a pair in this font the tie rows below would test nothing, so the test stops
    // here.
    ASSERT_GE(mid, 0);
    std::ptrdiff_t w2 = Body().Measure("he");
    struct Case {
        std::ptrdiff_t X;
        size_t Want;
    } cases[] = {
        {Field->Bounds().X1 - 2, 5},  // far right: the end
        {left - 10, 0},
        {left + mid, tie},
        {left + mid + 1, tie + 1},
        {left + w2 - 1, 2},
    };
    for (const auto& c : cases) {
        Root->Pointer(c.X, 20, 1, 0);
        Root->Pointer(c.X, 20, 0, 1);
        EXPECT_EQ(Field->Caret(), c.Want) << "x " << c.X;
    }
}

// Every case presses at the same point on the button, and the place of the release decides whether
// it fires.
TEST_F(ControlsTest, ButtonFiresOnlyWhenReleasedOnIt) {
    glide::Rect b = Button->Bounds();
    std::ptrdiff_t x = b.X0 + 5, y = b.Y0 + 5;
    struct Case {
        std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> Moves;  // while pressed
        int Fires;
    } cases[] = {
        {{}, 1},
        {{{x + 200, y}}, 0},           // dragged out and released outside
        {{{x + 200, y}, {x, y}}, 1},   // dragged back in before the release
    };
    for (const auto& c : cases) {
        Fired = 0;
        Root->Pointer(x, y, 1, 0);
        std::ptrdiff_t lx = x, ly = y;
        for (auto [mx, my] : c.Moves) {
            // The button is down both now and before, which makes this a drag and not a new press.
            Root->Pointer(mx, my, 1, 1);
            lx = mx;
            ly = my;
        }
        Root->Pointer(lx, ly, 0, 1);
        EXPECT_EQ(Fired, c.Fires) << c.Moves.size() << " moves";
    }
    // The last case ended with the pointer back on the button, so its cursor is the one in force.
    EXPECT_EQ(Root->Cursor(), CursorShape::Hand);
}

// Nothing has the focus at first, so the first Tab reaches the field and the second the button.
// Repeats of a held Space must not add to the count.
TEST_F(ControlsTest, HeldSpaceFiresOnceAndOtherKeysPass) {
    Root->Key(KeyTab, 1);
    Root->Key(KeyTab, 1);
    ASSERT_EQ(Root->Focus(), Button);
    Root->Key(KeySpace, 1);
    Root->Key(KeySpace, 2);
    Root->Key(KeySpace, 2);
    Root->Key(KeySpace, 0);
    EXPECT_EQ(Fired, 1);
    key(KeyEnter);
    EXPECT_EQ(Fired, 2);
    EXPECT_FALSE(Button->Key(Root->cx(), {.Code = 4, .Down = true, .Rune = U'a'}));
}

TEST_F(ControlsTest, ButtonWidthFollowsItsLabel) {
    Context& cx = Root->cx();
    // The least width: 88 leaves 48 for the label beside the fixed 40. The longer label must
    // therefore exceed 48 before the width grows, as asserted below.
    EXPECT_EQ(Button->Measure(cx, {1000, 1000}), (Size{88, 44}));
    std::string wide = "A much longer label";
    ASSERT_GT(Root->Theme().Label->Measure(wide), 48);
    auto b = ui::Button(wide, nullptr);
    // The space offered is only 10 by 10, yet the button asks for its full size.
    EXPECT_EQ(b->Measure(cx, {10, 10}), (Size{40 + Root->Theme().Label->Measure(wide), 44}));
}

// Samples one pixel near the left edge at mid height, where the fill shows, and draws again after
// each event since only a frame changes the pixels. After the release the pointer is still over
// the button, hence the hover colour at the end.
TEST_F(ControlsTest, PressedPrimaryButtonDarkens) {
    auto primary = ui::Button("OK", nullptr)->Primary();
    auto r = NewRoot(testing::Theme(), Column({primary}));
    ui::testing::Canvas c(200, 60);
    r->Draw(c.S);
    glide::Rect b = primary->Bounds();
    std::ptrdiff_t x = b.X0 + 8, y = b.Y0 + b.Dy() / 2;
    EXPECT_EQ(c.S.At(x, y), glide::Accent);
    r->Pointer(x, y, 1, 0);
    r->Draw(c.S);
    EXPECT_EQ(c.S.At(x, y), glide::Lerp(glide::Accent, glide::Colour(0xff000000), 0.18f));
    r->Pointer(x, y, 0, 1);
    r->Draw(c.S);
    EXPECT_EQ(c.S.At(x, y), glide::Lerp(glide::Accent, glide::Foreground, 0.1f)) << "hovered";
}

// Covers the edges of wrapping: an empty line survives, empty text gives one empty line, repeated
// spaces collapse, a line exactly as wide as the limit stays whole, one pixel less splits it, and
// a word that is too wide is not cut.
TEST(WrapText, LinesBreakAtWordsAndNewlines) {
    auto t = testing::Theme();
    glide::Face& f = *t->Body;
    EXPECT_EQ(wrapText(f, "a\n\nb", 100), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(wrapText(f, "", 100), (std::vector<std::string>{""}));
    std::ptrdiff_t w = f.Measure("one two");
    EXPECT_EQ(wrapText(f, "one  two three", w), (std::vector<std::string>{"one two", "three"}));
    EXPECT_EQ(wrapText(f, "one two three", w - 1), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(wrapText(f, "unbreakable word", 5), (std::vector<std::string>{"unbreakable", "word"}));
    EXPECT_EQ(prefix("h\u00e9llo", 2), "h\u00e9");
    EXPECT_EQ(prefix("ab", 5), "ab");
}

// Measuring needs only the theme, so the context has no root. The lambda holds s by reference, so
// the shorter text counts at the next Measure.
TEST(TextW, WrappedTextMeasuresItsLinesAndFollowsItsFunction) {
    auto t = testing::Theme();
    Context cx(t, nullptr);
    std::string s = "alpha beta alpha";
    auto text = TextFunc([&] { return s; })->Wrap();
    std::ptrdiff_t w = t->Body->Measure("alpha beta");
    Size m = text->Measure(cx, {w, 1000});
    EXPECT_EQ(m.H, 2 * t->Body->Height());
    EXPECT_LE(m.W, w);
    s = "alpha";
    EXPECT_EQ(text->Measure(cx, {w, 1000}).H, t->Body->Height());
    auto line = Text("Hi")->Secondary();
    // Without Wrap the text ignores the width it is offered.
    EXPECT_EQ(line->Measure(cx, {1, 1}), (Size{t->Body->Measure("Hi"), t->Body->Height()}));
}

}  // namespace
}  // namespace ui
