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

constexpr uint16_t KeyLeftCtrl = 224;

// A field at (0, 0, 240, 44) and a button below it.
struct ControlsTest : ::testing::Test {
    std::shared_ptr<State> value = NewState("");
    std::vector<std::string> submitted;
    int fired = 0;
    std::shared_ptr<FieldW> field = TextField(value, "Type here")->OnSubmit([this](const std::string& s) {
        submitted.push_back(s);
    });
    std::shared_ptr<ButtonW> button = Button("Go", [this] { fired++; });
    std::unique_ptr<Root> root = NewRoot(testing::theme(), Column({field, button}));
    Canvas canvas{400, 200};

    ControlsTest() { frame(); }
    void frame() { root->Draw(canvas.s); }
    glide::Face& body() { return *root->Theme().Body; }
    void focusField() {
        root->Pointer(5, 20, 1, 0);
        root->Pointer(5, 20, 0, 1);
    }
    void key(uint16_t code) {
        root->Key(code, 1);
        root->Key(code, 0);
    }
    void type(std::string_view s) {
        for (char c : s) key(c == ' ' ? KeySpace : uint16_t(4 + (c - 'a')));
    }
    // The caret's x in the canvas, found from its pixels: the leftmost
    // TextPrimary column in the field's middle row.
    std::ptrdiff_t caretColumn() {
        glide::Rect b = field->Bounds();
        std::ptrdiff_t y = b.Y0 + b.Dy() / 2;
        for (std::ptrdiff_t x = b.X0; x < b.X1; x++) {
            // The caret is the only solid TextPrimary run the full bar high.
            if (canvas.s.At(x, y) == glide::TextPrimary && canvas.s.At(x, y - 6) == glide::TextPrimary &&
                canvas.s.At(x, y + 6) == glide::TextPrimary)
                return x;
        }
        return -1;
    }
};

TEST_F(ControlsTest, FieldEditingKeys) {
    struct Case {
        std::string before;
        size_t caret;
        uint16_t code;
        std::string after;
        size_t caretAfter;
    } cases[] = {
        {"abc", 3, KeyBackspace, "ab", 2},  {"abc", 0, KeyBackspace, "abc", 0}, {"abc", 1, KeyDelete, "ac", 1},
        {"abc", 3, KeyDelete, "abc", 3},    {"abc", 2, KeyHome, "abc", 0},      {"abc", 1, KeyUp, "abc", 0},
        {"abc", 1, KeyEnd, "abc", 3},       {"abc", 0, KeyDown, "abc", 3},      {"abc", 3, KeyRight, "abc", 3},
        {"abc", 1, KeyRight, "abc", 2},     {"abc", 0, KeyLeft, "abc", 0},      {"abc", 1, 5, "abbc", 2},
        {"a\u00e9c", 2, KeyBackspace, "ac", 1}, {"", 0, KeySpace, " ", 1},
    };
    focusField();
    int heard = 0;
    value->Watch([&](const std::string&) { heard++; });
    for (const auto& c : cases) {
        value->Set(c.before);
        key(KeyEnd);
        for (size_t i = charCount(c.before); i > c.caret; i--) key(KeyLeft);
        ASSERT_EQ(field->Caret(), c.caret);
        heard = 0;
        testing::drainWake();
        root->Key(c.code, 1);
        EXPECT_EQ(value->Get(), c.after) << c.before << " key " << c.code;
        EXPECT_EQ(field->Caret(), c.caretAfter) << c.before << " key " << c.code;
        EXPECT_EQ(heard, 1) << "written back even when unchanged";
        EXPECT_TRUE(testing::drainWake());
        root->Key(c.code, 0);
    }
}

TEST_F(ControlsTest, EnterSubmitsWithoutWritingBackAndCtrlLettersInsertNothing) {
    focusField();
    type("hello");
    int heard = 0;
    value->Watch([&](const std::string&) { heard++; });
    key(KeyEnter);
    EXPECT_EQ(submitted, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(field->Key(root->cx(), {.Code = 6, .Down = true, .Rune = 0, .Mods = ModCtrl}) == false);
    root->Key(KeyLeftCtrl, 1);
    key(6);
    root->Key(KeyLeftCtrl, 0);
    EXPECT_EQ(value->Get(), "hello");
    // Releases are consumed except Tab's and Escape's, which go to the root.
    EXPECT_TRUE(field->Key(root->cx(), {.Code = 4, .Down = false}));
    EXPECT_FALSE(field->Key(root->cx(), {.Code = KeyTab, .Down = false}));
    key(KeyTab);
    EXPECT_EQ(root->Focus(), button);
}

TEST_F(ControlsTest, CaretShowsWhereTheTextEnds) {
    focusField();
    type("hello");
    frame();
    glide::Rect area = field->inner(root->cx());
    EXPECT_EQ(caretColumn(), area.X0 + body().Measure("hello"));
    value->Set("he");  // shorter, from outside
    frame();
    EXPECT_EQ(field->Caret(), 2u);
    EXPECT_EQ(caretColumn(), area.X0 + body().Measure("he"));
    root->WindowFocused(false);
    frame();
    EXPECT_EQ(caretColumn(), -1) << "no caret while the window has no keyboard";
}

TEST_F(ControlsTest, TypingPastTheEdgeScrollsAndHomeScrollsBack) {
    focusField();
    std::string text;
    for (int i = 0; i < 8; i++) text += "abcdef ";
    type(text);
    frame();
    glide::Rect area = field->inner(root->cx());
    std::ptrdiff_t width = body().Measure(text);
    ASSERT_GT(width, area.Dx());
    EXPECT_EQ(field->TextScroll(), width - (area.Dx() - 2));
    EXPECT_EQ(caretColumn(), area.X1 - 2) << "the caret stays 2 pixels inside";
    key(KeyHome);
    frame();
    EXPECT_EQ(field->TextScroll(), 0);
    EXPECT_EQ(caretColumn(), area.X0);
}

TEST_F(ControlsTest, PasswordShowsBulletsAndMeasuresTheCaretOnThem) {
    auto secret = NewState("abc");
    auto pw = TextField(secret, "")->Password();
    auto r = NewRoot(testing::theme(), Column({pw}));
    Canvas c(400, 100);
    r->Draw(c.s);
    EXPECT_EQ(pw->shown(), "\u2022\u2022\u2022");
    glide::Face& f = *r->Theme().Body;
    std::ptrdiff_t left = pw->inner(r->cx()).X0;
    r->Pointer(left + f.Measure("\u2022\u2022") + 1, 20, 1, 0);
    EXPECT_EQ(pw->Caret(), 2u);
    r->Key(KeyBackspace, 1);
    EXPECT_EQ(secret->Get(), "ac");
}

TEST_F(ControlsTest, ClicksPlaceTheCaretAtTheNearestBoundary) {
    value->Set("hello");
    frame();
    std::ptrdiff_t left = field->inner(root->cx()).X0;
    // A boundary pair whose midpoint is a whole pixel: a click exactly there
    // picks the earlier index.
    size_t tie = 0;
    std::ptrdiff_t mid = -1;
    for (size_t i = 0; i < 5 && mid < 0; i++) {
        std::ptrdiff_t a = body().Measure(prefix("hello", i)), b = body().Measure(prefix("hello", i + 1));
        if ((a + b) % 2 == 0) {
            tie = i;
            mid = (a + b) / 2;
        }
    }
    ASSERT_GE(mid, 0);
    std::ptrdiff_t w2 = body().Measure("he");
    struct Case {
        std::ptrdiff_t x;
        size_t want;
    } cases[] = {
        {field->Bounds().X1 - 2, 5},  // far right: the end
        {left - 10, 0},
        {left + mid, tie},
        {left + mid + 1, tie + 1},
        {left + w2 - 1, 2},
    };
    for (const auto& c : cases) {
        root->Pointer(c.x, 20, 1, 0);
        root->Pointer(c.x, 20, 0, 1);
        EXPECT_EQ(field->Caret(), c.want) << "x " << c.x;
    }
}

TEST_F(ControlsTest, ButtonFiresOnlyWhenReleasedOnIt) {
    glide::Rect b = button->Bounds();
    std::ptrdiff_t x = b.X0 + 5, y = b.Y0 + 5;
    struct Case {
        std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> moves;  // while pressed
        int fires;
    } cases[] = {
        {{}, 1},
        {{{x + 200, y}}, 0},           // dragged out and released outside
        {{{x + 200, y}, {x, y}}, 1},   // dragged back in before the release
    };
    for (const auto& c : cases) {
        fired = 0;
        root->Pointer(x, y, 1, 0);
        std::ptrdiff_t lx = x, ly = y;
        for (auto [mx, my] : c.moves) {
            root->Pointer(mx, my, 1, 1);
            lx = mx;
            ly = my;
        }
        root->Pointer(lx, ly, 0, 1);
        EXPECT_EQ(fired, c.fires) << c.moves.size() << " moves";
    }
    EXPECT_EQ(root->Cursor(), CursorShape::Hand);
}

TEST_F(ControlsTest, HeldSpaceFiresOnceAndOtherKeysPass) {
    root->Key(KeyTab, 1);
    root->Key(KeyTab, 1);
    ASSERT_EQ(root->Focus(), button);
    root->Key(KeySpace, 1);
    root->Key(KeySpace, 2);
    root->Key(KeySpace, 2);
    root->Key(KeySpace, 0);
    EXPECT_EQ(fired, 1);
    key(KeyEnter);
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(button->Key(root->cx(), {.Code = 4, .Down = true, .Rune = U'a'}));
}

TEST_F(ControlsTest, ButtonWidthFollowsItsLabel) {
    Context& cx = root->cx();
    EXPECT_EQ(button->Measure(cx, {1000, 1000}), (Size{88, 44}));
    std::string wide = "A much longer label";
    ASSERT_GT(root->Theme().Label->Measure(wide), 48);
    auto b = Button(wide, nullptr);
    EXPECT_EQ(b->Measure(cx, {10, 10}), (Size{40 + root->Theme().Label->Measure(wide), 44}));
}

TEST_F(ControlsTest, PressedPrimaryButtonDarkens) {
    auto primary = Button("OK", nullptr)->Primary();
    auto r = NewRoot(testing::theme(), Column({primary}));
    Canvas c(200, 60);
    r->Draw(c.s);
    glide::Rect b = primary->Bounds();
    std::ptrdiff_t x = b.X0 + 8, y = b.Y0 + b.Dy() / 2;
    EXPECT_EQ(c.s.At(x, y), glide::Accent);
    r->Pointer(x, y, 1, 0);
    r->Draw(c.s);
    EXPECT_EQ(c.s.At(x, y), glide::Lerp(glide::Accent, glide::Colour(0xff000000), 0.18f));
    r->Pointer(x, y, 0, 1);
    r->Draw(c.s);
    EXPECT_EQ(c.s.At(x, y), glide::Lerp(glide::Accent, glide::Foreground, 0.1f)) << "hovered";
}

TEST(WrapText, LinesBreakAtWordsAndNewlines) {
    auto t = testing::theme();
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

TEST(TextW, WrappedTextMeasuresItsLinesAndFollowsItsFunction) {
    auto t = testing::theme();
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
    EXPECT_EQ(line->Measure(cx, {1, 1}), (Size{t->Body->Measure("Hi"), t->Body->Height()}));
}

}  // namespace
}  // namespace ui
