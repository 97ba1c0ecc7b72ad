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
    ui::testing::FakeClock clock;
    std::unique_ptr<Gallery> g = Build();
    std::unique_ptr<ui::Root> root = ui::NewRoot(ui::testing::theme(), g->content);
    ui::testing::Canvas canvas{720, 560};

    void frame(const std::string& name) {
        root->Draw(canvas.s);
        ASSERT_TRUE(glide::WritePNG(canvas.s, std::string(ZEM_GALLERY_DIR) + "/gallery-" + name + ".png"));
    }
    void click(std::ptrdiff_t x, std::ptrdiff_t y) {
        root->Pointer(x, y, 1, 0);
        root->Pointer(x, y, 0, 1);
    }
    void key(uint16_t code) {
        root->Key(code, 1);
        root->Key(code, 0);
    }
};

TEST_F(GalleryTest, StepsShowInThePixels) {
    frame("0-start");
    glide::Rect f = g->nameField->Bounds();
    ASSERT_FALSE(f.Empty());
    click(f.X0 + 20, (f.Y0 + f.Y1) / 2);
    for (uint16_t c : {11, 8, 15, 15, 18}) key(c);  // h e l l o
    frame("1-typed");
    EXPECT_EQ(g->name->Get(), "hello");
    // The caret stands right after the text.
    std::ptrdiff_t caretX = g->nameField->inner(root->cx()).X0 + root->Theme().Body->Measure("hello");
    std::ptrdiff_t mid = (f.Y0 + f.Y1) / 2;
    EXPECT_EQ(canvas.s.At(caretX, mid), glide::TextPrimary);
    EXPECT_EQ(canvas.s.At(caretX + 3, mid), glide::Desktop);
    key(ui::KeyEnter);
    EXPECT_EQ(g->submitted->Get(), "hello");

    // Tab to the password field, type, then Shift+Tab twice back to a button.
    key(ui::KeyTab);
    for (uint16_t c : {4, 5, 6}) key(c);
    frame("2-password");
    EXPECT_EQ(g->secret->Get(), "abc");
    root->Key(225, 1);
    key(ui::KeyTab);
    key(ui::KeyTab);
    root->Key(225, 0);
    auto* focused = root->Focus().get();
    ASSERT_NE(focused, nullptr);
    root->Key(ui::KeySpace, 1);
    frame("3-button-focused");
    root->Key(ui::KeySpace, 0);
    EXPECT_EQ(g->presses.load(), 0) << "Reset has the focus: pressing it leaves the count at 0";

    // The wheel scrolls the column: its first row moves up.
    root->Scroll(300, 300, 3);
    clock.Advance(200ms);
    frame("4-scrolled");
    EXPECT_FLOAT_EQ(g->view->Offset(), 144);

    // A drag on the content scrolls it further.
    root->Pointer(300, 400, 1, 0);
    clock.Advance(200ms);
    root->Pointer(300, 300, 1, 1);
    clock.Advance(200ms);
    root->Pointer(300, 300, 0, 1);
    frame("5-dragged");
    EXPECT_FLOAT_EQ(g->view->Offset(), 244);
}

TEST_F(GalleryTest, OverlayDarkensTheContentAndEscapeTakesItAway) {
    frame("6-before-overlay");
    glide::Colour corner = canvas.s.At(2, 2);
    ASSERT_NE(ui::ActiveRoot(), nullptr);
    // Focus the overlay button by Tab and press it.
    for (int i = 0; i < 5; i++) key(ui::KeyTab);
    ASSERT_NE(root->Focus(), nullptr);
    key(ui::KeyEnter);
    ASSERT_EQ(root->Overlays(), 1u);
    frame("7-overlay");
    EXPECT_LT(canvas.s.At(2, 2).R(), corner.R()) << "the content under a modal overlay is darkened";
    key(ui::KeyEscape);
    EXPECT_EQ(root->Overlays(), 0u);
    frame("8-after-overlay");
    EXPECT_EQ(canvas.s.At(2, 2), corner);
}

TEST_F(GalleryTest, AppsOpenFromTheGridAndTheBarFollowsItsSteps) {
    // The apps' section scrolled into view by the focus: Tab past the
    // overlay's button onto the first app, Tab once more, Enter.
    root->Draw(canvas.s);
    for (int i = 0; i < 7; i++) key(ui::KeyTab);
    ASSERT_EQ(root->Focus(), g->apps->Items()[1]);
    key(ui::KeyEnter);
    EXPECT_EQ(g->opened->Get(), "Gallery");
    clock.Advance(200ms);
    frame("9-apps");
    // A click on the third app's tile.
    glide::Rect clock3 = g->apps->Items()[2]->Bounds();
    click((clock3.X0 + clock3.X1) / 2, (clock3.Y0 + clock3.Y1) / 2);
    EXPECT_EQ(g->opened->Get(), "Clock");
    // Each app's icon shows in its colour at the middle of its icon's
    // square (the "No icon" app's square in its own).
    for (auto [i, colour] : {std::pair{1, 0xff8a4fd8u}, std::pair{3, 0xffe2a13bu}}) {
        glide::Rect t = g->apps->Items()[size_t(i)]->Bounds();
        std::ptrdiff_t pad = root->cx().Px(ui::TilePadding);
        EXPECT_EQ(canvas.s.At((t.X0 + t.X1) / 2 - 12, t.Y0 + pad + 12).ARGB(), colour) << "app " << i;
    }

    // The bar, scrolled into view: a quarter at first, then half after
    // "Step".
    g->view->reveal(root->cx(), g->progress->Bounds());
    clock.Advance(200ms);
    frame("10-progress-quarter");
    glide::Rect bar = g->progress->Bounds();
    auto accentColumns = [&] {
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t x = bar.X0; x < bar.X1; x++)
            if (canvas.s.At(x, (bar.Y0 + bar.Y1) / 2) == root->Theme().Accent) n++;
        return n;
    };
    EXPECT_NEAR(double(accentColumns()), double(bar.Dx()) / 4, 2);
    g->step();
    frame("11-progress-half");
    EXPECT_NEAR(double(accentColumns()), double(bar.Dx()) / 2, 2);
    EXPECT_FALSE(root->Animating());
    g->busy();
    EXPECT_TRUE(root->Animating()) << "a bar without a share runs";
    g->step();
    EXPECT_FALSE(root->Animating()) << "and stops when a share is known again";
}

}  // namespace
}  // namespace gallery
