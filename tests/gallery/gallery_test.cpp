// The gallery drawn into a surface of its own, driven with synthetic input:
// PNGs of each step go into the build folder for people to look at, and the
// pixels where a change must show are checked.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "glide/png.h"
#include "glide/ui/keys.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "glide/ui/tile.h"
#include "tests/gallery/gallery.h"

namespace gallery {
namespace {

using namespace std::chrono_literals;

struct GalleryTest : ::testing::Test {
    ui::testing::FakeClock Clock;
    std::unique_ptr<Gallery> G = Build();
    std::unique_ptr<ui::Root> Root = ui::NewRoot(ui::testing::Theme(), G->Content);
    ui::testing::Canvas Canvas{720, 560};

    void Frame(const std::string& name) {
        Root->Draw(Canvas.S);
        ASSERT_TRUE(glide::WritePNG(Canvas.S, std::string(ZEM_GALLERY_DIR) + "/gallery-" + name + ".png"));
    }
    void Click(std::ptrdiff_t x, std::ptrdiff_t y) {
        Root->Pointer(x, y, 1, 0);
        Root->Pointer(x, y, 0, 1);
    }
    void key(uint16_t code) {
        Root->Key(code, 1);
        Root->Key(code, 0);
    }
};

TEST_F(GalleryTest, StepsShowInThePixels) {
    Frame("0-start");
    glide::Rect f = G->NameField->Bounds();
    ASSERT_FALSE(f.Empty());
    Click(f.X0 + 20, (f.Y0 + f.Y1) / 2);
    for (uint16_t c : {11, 8, 15, 15, 18}) key(c);  // h e l l o
    Frame("1-typed");
    EXPECT_EQ(G->Name->Get(), "hello");
    // The caret stands right after the text.
    std::ptrdiff_t caretX = G->NameField->inner(Root->cx()).X0 + Root->Theme().Body->Measure("hello");
    std::ptrdiff_t mid = (f.Y0 + f.Y1) / 2;
    EXPECT_EQ(Canvas.S.At(caretX, mid), glide::TextPrimary);
    EXPECT_EQ(Canvas.S.At(caretX + 3, mid), glide::Desktop);
    key(ui::KeyEnter);
    EXPECT_EQ(G->Submitted->Get(), "hello");

    // Tab to the password field, type, then Shift+Tab twice back to a button.
    key(ui::KeyTab);
    for (uint16_t c : {4, 5, 6}) key(c);
    Frame("2-password");
    EXPECT_EQ(G->Secret->Get(), "abc");
    Root->Key(225, 1);
    key(ui::KeyTab);
    key(ui::KeyTab);
    Root->Key(225, 0);
    auto* focused = Root->Focus().get();
    ASSERT_NE(focused, nullptr);
    Root->Key(ui::KeySpace, 1);
    Frame("3-button-focused");
    Root->Key(ui::KeySpace, 0);
    EXPECT_EQ(G->Presses.load(), 0) << "Reset has the focus: pressing it leaves the count at 0";

    // The wheel scrolls the column: its first row moves up.
    Root->Scroll(300, 300, 3);
    Clock.Advance(200ms);
    Frame("4-scrolled");
    EXPECT_FLOAT_EQ(G->View->Offset(), 144);

    // A drag on the content scrolls it further.
    Root->Pointer(300, 400, 1, 0);
    Clock.Advance(200ms);
    Root->Pointer(300, 300, 1, 1);
    Clock.Advance(200ms);
    Root->Pointer(300, 300, 0, 1);
    Frame("5-dragged");
    EXPECT_FLOAT_EQ(G->View->Offset(), 244);
}

TEST_F(GalleryTest, OverlayDarkensTheContentAndEscapeTakesItAway) {
    Frame("6-before-overlay");
    glide::Colour corner = Canvas.S.At(2, 2);
    ASSERT_NE(ui::ActiveRoot(), nullptr);
    // Focus the overlay button by Tab and press it.
    for (int i = 0; i < 5; i++) key(ui::KeyTab);
    ASSERT_NE(Root->Focus(), nullptr);
    key(ui::KeyEnter);
    ASSERT_EQ(Root->Overlays(), 1u);
    Frame("7-overlay");
    EXPECT_LT(Canvas.S.At(2, 2).R(), corner.R()) << "the content under a modal overlay is darkened";
    key(ui::KeyEscape);
    EXPECT_EQ(Root->Overlays(), 0u);
    Frame("8-after-overlay");
    EXPECT_EQ(Canvas.S.At(2, 2), corner);
}

TEST_F(GalleryTest, AppsOpenFromTheGridAndTheBarFollowsItsSteps) {
    // The apps' section scrolled into view by the focus: Tab past the
    // overlay's button onto the first app, Tab once more, Enter.
    Root->Draw(Canvas.S);
    for (int i = 0; i < 7; i++) key(ui::KeyTab);
    ASSERT_EQ(Root->Focus(), G->Apps->Items()[1]);
    key(ui::KeyEnter);
    EXPECT_EQ(G->Opened->Get(), "Gallery");
    Clock.Advance(200ms);
    Frame("9-apps");
    // A click on the third app's tile.
    glide::Rect clock3 = G->Apps->Items()[2]->Bounds();
    Click((clock3.X0 + clock3.X1) / 2, (clock3.Y0 + clock3.Y1) / 2);
    EXPECT_EQ(G->Opened->Get(), "Clock");
    // Each app's icon shows in its colour at the middle of its icon's
    // square (the "No icon" app's square in its own).
    for (auto [i, colour] : {std::pair{1, 0xff8a4fd8u}, std::pair{3, 0xffe2a13bu}}) {
        glide::Rect t = G->Apps->Items()[size_t(i)]->Bounds();
        std::ptrdiff_t pad = Root->cx().Px(ui::tilePadding);
        EXPECT_EQ(Canvas.S.At((t.X0 + t.X1) / 2 - 12, t.Y0 + pad + 12).ARGB(), colour) << "app " << i;
    }

    // The bar, scrolled into view: a quarter at first, then half after
    // "Step".
    G->View->reveal(Root->cx(), G->Progress->Bounds());
    Clock.Advance(200ms);
    Frame("10-progress-quarter");
    glide::Rect bar = G->Progress->Bounds();
    auto accentColumns = [&] {
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t x = bar.X0; x < bar.X1; x++)
            if (Canvas.S.At(x, (bar.Y0 + bar.Y1) / 2) == Root->Theme().Accent) n++;
        return n;
    };
    EXPECT_NEAR(double(accentColumns()), double(bar.Dx()) / 4, 2);
    G->Step();
    Frame("11-progress-half");
    EXPECT_NEAR(double(accentColumns()), double(bar.Dx()) / 2, 2);
    EXPECT_FALSE(Root->Animating());
    G->Busy();
    EXPECT_TRUE(Root->Animating()) << "a bar without a share runs";
    G->Step();
    EXPECT_FALSE(Root->Animating()) << "and stops when a share is known again";
}

}  // namespace
}  // namespace gallery
