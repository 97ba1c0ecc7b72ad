// The widgets apps are made of beside the controls: the grid, the pressable
// tile, the icon and the progress bar.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glide/icon.h"
#include "glide/svg.h"
#include "glide/ui/ellipsis.h"
#include "glide/ui/follow.h"
#include "glide/ui/grid.h"
#include "glide/ui/icon.h"
#include "glide/ui/keys.h"
#include "glide/ui/progress.h"
#include "glide/ui/root.h"
#include "glide/ui/stack.h"
#include "glide/ui/test_support.h"
#include "glide/ui/text.h"
#include "glide/ui/tile.h"
#include "platform/utf8.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using testing::Canvas;
using testing::FixedBox;

// Two squares side by side: the left one full, the right one framed.
constexpr const char* twoSquares =
    R"(<svg viewBox="0 0 24 24"><path d="M0 6h10v12H0z"/><path d="M14 6h10v12H14zm2 2v8h6V8z"/></svg>)";

// A further column costs its 100 pixels plus a gap of 10, so n columns need 110 n - 10: three need
// 320, two need 210. The widths sit on either side of those limits, and 40 shows that one column
// remains even when it does not fit.
TEST(Grid, AsManyColumnsAsFitRowsAsTallAsTheirTallestChild) {
    struct Case {
        std::ptrdiff_t Width;
        size_t Columns;
    } cases[] = {{330, 3}, {320, 3}, {319, 2}, {210, 2}, {209, 1}, {40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Width);
        Context cx{testing::Theme(), nullptr};
        // Heights 30, 70, 10 and 20 make rows of 70 and 20 at three or two columns alike, and four
        // rows at one column.
        std::vector<std::shared_ptr<testing::Fixed>> items = {FixedBox(50, 30), FixedBox(80, 70), FixedBox(10, 10),
                                                               FixedBox(90, 20)};
        auto grid = Grid(100, {items.begin(), items.end()})->Gap(10);
        Size s = grid->Measure(cx, {c.Width, 500});
        grid->Place(cx, glide::XYWH(5, 7, c.Width, s.H));
        ASSERT_EQ(grid->Columns(), c.Columns);
        // Row by row: each row as tall as its tallest child, cells 100 wide.
        std::vector<std::ptrdiff_t> rowHeights;
        for (size_t i = 0; i < items.size(); i++) {
            size_t row = i / c.Columns;
            if (rowHeights.size() <= row) rowHeights.push_back(0);
            rowHeights[row] = std::max(rowHeights[row], items[i]->Measure(cx, {}).H);
        }
        std::ptrdiff_t y = 7;
        for (size_t i = 0; i < items.size(); i++) {
            size_t row = i / c.Columns, col = i % c.Columns;
            if (col == 0 && row > 0) y += rowHeights[row - 1] + 10;
            EXPECT_EQ(items[i]->Bounds(), glide::XYWH(5 + std::ptrdiff_t(col) * 110, y, 100, rowHeights[row]))
                << "item " << i;
        }
        std::ptrdiff_t height = 0;
        for (auto h : rowHeights) height += h;
        height += std::ptrdiff_t(rowHeights.size() - 1) * 10;
        // The grid asks for the width of its columns, not the offered one: 320 at width 330, and
        // 100 at width 40. With one column the height is 30 + 70 + 10 + 20 and three gaps, 160.
        EXPECT_EQ(s, (Size{std::ptrdiff_t(std::min(c.Columns, items.size())) * 110 - 10, height}));
    }
}

TEST(Grid, PlacedWiderThanMeasuredAndChangedBetweenFrames) {
    Context cx{testing::Theme(), nullptr};
    auto a = FixedBox(10, 40), b = FixedBox(10, 20), c = FixedBox(10, 30);
    auto grid = Grid(100, {a, b});
    // Measured for one column, placed where two fit: the rows follow the
    // placing.
    grid->Measure(cx, {150, 500});
    grid->Place(cx, glide::XYWH(0, 0, 200, 500));
    EXPECT_EQ(grid->Columns(), 2u);
    // b asked for a height of 20 but gets the row's 40, set by a beside it.
    EXPECT_EQ(b->Bounds(), glide::XYWH(100, 0, 100, 40));
    // A child added: it takes the next cell at the next layout.
    grid->Items().push_back(c);
    grid->Measure(cx, {200, 500});
    grid->Place(cx, glide::XYWH(0, 0, 200, 500));
    EXPECT_EQ(c->Bounds(), glide::XYWH(0, 40, 100, 30));
    grid->Items().clear();
    EXPECT_EQ(grid->Measure(cx, {200, 500}), (Size{0, 0}));
}

TEST(Follow, TheChildIsAskedForBeforeEveryMeasuring) {
    Context cx{testing::Theme(), nullptr};
    auto a = FixedBox(30, 20), b = FixedBox(50, 10);
    // Captured by reference below, so that assigning current later changes what the function
    // returns.
    WidgetPtr current = a;
    int asked = 0;
    auto follow = Follow([&] {
        asked++;
        return current;
    });
    EXPECT_TRUE(follow->Children().empty()) << "nothing before the first measuring";
    EXPECT_EQ(follow->Measure(cx, {100, 100}), (Size{30, 20}));
    follow->Place(cx, glide::XYWH(5, 5, 30, 20));
    EXPECT_EQ(a->Bounds(), glide::XYWH(5, 5, 30, 20));
    // Changed elsewhere: the next frame shows the new child, placed.
    current = b;
    EXPECT_EQ(follow->Measure(cx, {100, 100}), (Size{50, 10}));
    follow->Place(cx, glide::XYWH(0, 0, 50, 10));
    EXPECT_EQ(b->Bounds(), glide::XYWH(0, 0, 50, 10));
    ASSERT_EQ(follow->Children().size(), 1u);
    EXPECT_EQ(follow->Children()[0], b) << "the tree holds the new child: Tab and the pointer find it";
    current = nullptr;
    EXPECT_EQ(follow->Measure(cx, {100, 100}), (Size{0, 0}));
    EXPECT_TRUE(follow->Children().empty());
    // One call for each of the three Measure calls; Place and Children reuse that answer.
    EXPECT_EQ(asked, 3);
}

// Three tiles in a row at (0, 0), each 60 x 60 with its padding.
struct TileTest : ::testing::Test {
    std::vector<int> Fired = std::vector<int>(3);
    std::vector<std::shared_ptr<TileW>> Tiles;
    std::unique_ptr<ui::Root> Root;
    ui::testing::Canvas Canvas{300, 100};

    TileTest() {
        std::vector<WidgetPtr> row;
        for (int i = 0; i < 3; i++) {
            // 44 plus 8 of padding on either side gives 60, so the tiles cover x 0 to 60, 60 to
            // 120 and 120 to 180. Each callback counts in Fired at its tile's own index.
            Tiles.push_back(Tile(FixedBox(44, 44), [this, i] { Fired[size_t(i)]++; }));
            row.push_back(Tiles.back());
        }
        Root = NewRoot(testing::Theme(), Row(row));
        // Drawing lays the widgets out; until then no tile has bounds for the pointer to hit.
        Root->Draw(Canvas.S);
    }
    // value is 1 for a press, 0 for a release and 2 for a repeat.
    void key(uint16_t code, uint32_t value) { Root->Key(code, value); }
};

// 90 lies on the second tile and 250 beyond the third, which ends at 180. In both cases neither
// the pressed tile nor what is under the release may fire.
TEST_F(TileTest, PointerFiresOnAReleaseOnTheSameTile) {
    struct Case {
        const char* Name;
        std::ptrdiff_t PressX, ReleaseX;
        std::vector<int> Fired;
    } cases[] = {
        {"click", 30, 30, {1, 0, 0}},
        {"moved within", 5, 55, {1, 0, 0}},
        {"released on another tile", 30, 90, {0, 0, 0}},
        {"released outside", 150, 250, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::fill(Fired.begin(), Fired.end(), 0);
        // The third argument holds the buttons now and the fourth those before: 1, 0 presses, 1, 1
        // drags and 0, 1 releases.
        Root->Pointer(c.PressX, 30, 1, 0);
        Root->Pointer(c.ReleaseX, 30, 1, 1);
        Root->Pointer(c.ReleaseX, 30, 0, 1);
        EXPECT_EQ(Fired, c.Fired);
    }
}

TEST_F(TileTest, EnterAndSpaceFireTheFocusedTileOncePerPress) {
    key(KeyTab, 1);
    key(KeyTab, 0);
    key(KeyTab, 1);
    key(KeyTab, 0);
    ASSERT_EQ(Root->Focus(), Tiles[1]);
    key(KeyEnter, 1);
    key(KeyEnter, 2);  // held: repeats do not fire again
    key(KeyEnter, 0);
    key(KeySpace, 1);
    key(KeySpace, 0);
    // One from Enter and one from Space; the repeat and both releases add nothing.
    EXPECT_EQ(Fired, (std::vector<int>{0, 2, 0}));
    // Other keys are left for the root: Tab still moves on.
    key(KeyTab, 1);
    EXPECT_EQ(Root->Focus(), Tiles[2]);
}

TEST_F(TileTest, LitUnderThePointerDarkerWhilePressedFlatOtherwise) {
    // (2, 30) lies in the first tile's padding, clear of its rounded corners.
    auto colourAt = [&] {
        // The tile's flags show only in a fresh frame, so each look at the pixel draws first.
        Root->Draw(Canvas.S);
        return Canvas.S.At(2, 30);
    };
    EXPECT_EQ(colourAt(), glide::Surface1) << "flat: the window shows through";
    Root->Pointer(2, 30, 0, 0);
    EXPECT_EQ(colourAt(), glide::Surface2);
    Root->Pointer(2, 30, 1, 0);
    EXPECT_EQ(colourAt(), glide::Surface3);
    Root->Pointer(2, 30, 0, 1);
    // After the release the pointer still hovers, which would give Surface2, so it moves on to the
    // third tile first.
    Root->Pointer(150, 30, 0, 0);
    EXPECT_EQ(colourAt(), glide::Surface1) << "the pointer left";
}

// An icon in a 64 x 64 canvas.
// Seven tiles in a grid of three columns:
//   0 1 2
//   3 4 5
//   6
TEST(Grid, ArrowsMoveTheFocusAcrossTheGridInReadingOrderStoppingAtTheEnds) {
    std::vector<WidgetPtr> cells;
    // An empty callback is enough: these tiles are here to take the focus, and TileW tests
    // onPress_ before calling it.
    for (int i = 0; i < 7; i++) cells.push_back(Tile(FixedBox(44, 44), {}));
    auto grid = Grid(100, cells);
    auto root = NewRoot(testing::Theme(), Column({grid}));
    ui::testing::Canvas canvas{320, 200};
    root->Draw(canvas.S);
    // The expected cells below hold for three columns only; 320 pixels have room for three of 100
    // but not four.
    ASSERT_EQ(grid->Columns(), 3u);
    struct Case {
        size_t From;
        uint16_t Key;
        size_t To;
        ui::Mods Mods = 0;
    } cases[] = {
        {0, KeyRight, 1}, {1, KeyLeft, 0}, {0, KeyDown, 3}, {4, KeyUp, 1},
        {2, KeyRight, 3},  // on to the next row
        {3, KeyLeft, 2},
        {3, KeyDown, 6},
        {4, KeyDown, 6}, {5, KeyDown, 6},  // nothing right under: the last cell
        {0, KeyLeft, 0}, {0, KeyUp, 0}, {2, KeyUp, 2},  // the first row and cell stay
        {6, KeyRight, 6}, {6, KeyDown, 6},  // so does the last
        {0, KeyRight, 0, ModCtrl},          // a shortcut's, not the grid's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.From << " key " << c.Key);
        const glide::Rect b = cells[c.From]->Bounds();
        // A click gives the starting cell the focus without showing the ring, so that FocusVisible
        // below reports on the arrow key alone.
        root->Pointer(b.X0 + 1, b.Y0 + 1, 1, 0);
        root->Pointer(b.X0 + 1, b.Y0 + 1, 0, 1);
        ASSERT_EQ(root->Focus(), cells[c.From]);
        // The modifier goes down before the arrow and comes up after it, so it does not leak into
        // a later case.
        if (c.Mods != 0) root->Key(224, 1);
        root->Key(c.Key, 1);
        EXPECT_EQ(root->Focus(), cells[c.To]);
        root->Key(c.Key, 0);
        EXPECT_EQ(root->Focus(), cells[c.To]) << "a release moves nothing";
        if (c.Mods != 0) root->Key(224, 0);
        EXPECT_EQ(root->FocusVisible(), c.To != c.From) << "the ring shows where the keys took the focus";
    }
}

TEST(Grid, AFocusedWidgetThatUsesTheArrowKeepsThem) {
    auto a = std::make_shared<testing::Probe>(Size{40, 40}), b = std::make_shared<testing::Probe>(Size{40, 40});
    auto root = NewRoot(testing::Theme(), Grid(100, {a, b}));
    ui::testing::Canvas canvas{300, 100};
    root->Draw(canvas.S);
    root->Pointer(1, 1, 1, 0);
    root->Pointer(1, 1, 0, 1);
    // While a consumes the key the grid does not move the focus; once a leaves it, the same key
    // takes the focus to b.
    a->ConsumeKeys = true;
    root->Key(KeyRight, 1);
    EXPECT_EQ(root->Focus(), a);
    a->ConsumeKeys = false;
    root->Key(KeyRight, 1);
    EXPECT_EQ(root->Focus(), b);
}

TEST(Ellipsize, AtEveryWidthTheLongestStartThatFitsCutBetweenCharacters) {
    auto theme = testing::Theme();
    glide::Face& f = *theme->Body;
    const std::string ellipsis = "\u2026";
    const std::string_view texts[] = {"Notes", "Long title of an app", "\u00dcber \u00e9l\u00e8ve \u6f22\u5b57 ok", "a    b"};
    for (std::string_view s : texts) {
        // Going one pixel past the full width covers the exact fit and the first width with room
        // to spare.
        for (std::ptrdiff_t width = 0; width <= f.Measure(s) + 1; width++) {
            SCOPED_TRACE(::testing::Message() << s << " at " << width);
            const std::string got = Ellipsize(f, s, width);
            if (f.Measure(s) <= width) {
                EXPECT_EQ(got, s) << "what fits is left alone";
                continue;
            }
            if (f.Measure(ellipsis) > width) {
                EXPECT_EQ(got, "") << "not even the ellipsis fits";
                continue;
            }
            ASSERT_TRUE(got.ends_with(ellipsis)) << got;
            EXPECT_LE(f.Measure(got), width);
            const std::string_view kept = std::string_view(got).substr(0, got.size() - ellipsis.size());
            ASSERT_TRUE(s.starts_with(kept)) << got;
            EXPECT_FALSE(kept.ends_with(' ')) << "no space before the ellipsis";
            // Cut between characters: the rest starts a character, and
            // taking up to the next word character as well does not fit.
            size_t next = kept.size();
            // A UTF-8 continuation byte has the top bits 10, so one here would mean that the cut
            // fell inside a character: the second byte of é, 0xa9, gives 0x80.
            ASSERT_NE(uint8_t(s[next]) & 0xc0, 0x80) << "cut inside a character";
            while (s[next] == ' ') next++;
            // Spaces were skipped because none may stand before the ellipsis: for "a    b" cut
            // after a, the next longer start is the whole text, not a and a space.
            platform::NextChar(s, next);
            EXPECT_GT(f.Measure(std::string(s.substr(0, next)) + ellipsis), width) << "a longer start fits: " << got;
        }
    }
}

// A title in a grid's cell: a short one is drawn as it is, a long one is cut
// to its tile, leaving the next cell (an empty tile) untouched.
TEST(Ellipsize, ATilesTitleStaysInItsCell) {
    struct Case {
        std::string Title;
        bool Cut;
    } cases[] = {{"Notes", false}, {"A title far too long for its cell", true}, {"Unbreakablewordofatitle", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        auto text = Text(c.Title)->Ellipsis();
        // The cell's 100 pixels less 8 of padding on each side leave 84 for the title. Centring
        // keeps the text at its measured width, which the check on Dx() relies on; stretching
        // would widen its bounds and hide a cut.
        auto grid = Grid(100, {Tile(Column({FixedBox(40, 40), text})->Align(Align::Centre), {}), Tile(FixedBox(40, 40), {})});
        auto root = NewRoot(testing::Theme(), grid);
        ui::testing::Canvas canvas{300, 100};
        root->Draw(canvas.S);
        const glide::Rect cell = grid->Children()[0]->Bounds();
        glide::Face& f = *root->Theme().Body;
        EXPECT_EQ(text->Bounds().Dx() < f.Measure(c.Title), c.Cut);
        for (std::ptrdiff_t y = 0; y < 100; y++)
            for (std::ptrdiff_t x = cell.X1; x < 300; x++)
                ASSERT_EQ(canvas.S.At(x, y), glide::Surface1) << "drawn outside its cell at " << x << ", " << y;
        if (c.Cut) continue;
        // Unchanged: the whole title, as the face renders it.
        const glide::Rect r = text->Bounds();
        glide::Mask m = f.Render(c.Title);
        ui::testing::Canvas want{m.W, m.H};
        // The mask's partly covered edge pixels blend with what lies beneath, so the reference
        // needs the window's colour first.
        want.S.Clear(glide::Surface1);
        want.S.DrawMask(0, 0, m, glide::TextPrimary);
        for (std::ptrdiff_t y = 0; y < m.H; y++)
            for (std::ptrdiff_t x = 0; x < m.W; x++)
                ASSERT_EQ(canvas.S.At(r.X0 + x, r.Y0 + (r.Dy() - m.H) / 2 + y), want.S.At(x, y)) << x << ", " << y;
    }
}

struct IconTest : ::testing::Test {
    // Null until a test builds it: the two tests want different alignments, and Draw() needs it
    // set.
    std::unique_ptr<ui::Root> Root;
    ui::testing::Canvas Canvas{64, 64};
    // The ui:: is needed since the member Icon hides the function of that name here.
    std::shared_ptr<IconW> Icon = ui::Icon(twoSquares, glide::Colour(0xff3366cc), 48);

    void Draw() { Root->Draw(Canvas.S); }
};

TEST_F(IconTest, TheIconsMaskIsDrawnCentredInItsColourFromTheCache) {
    // Stretched, the icon's bounds span all 64 pixels, so the 48 pixel mask is centred at x (64 -
    // 48) / 2 = 8.
    Root = NewRoot(testing::Theme(), Column({Icon})->Align(Align::Stretch));
    Draw();
    // The icon laid over the same background at the same size, by hand.
    ui::testing::Canvas want{64, 64};
    want.S.Clear(glide::Surface1);  // the window's own background
    glide::Mask m = glide::RenderIcon(glide::ParseSVG(twoSquares).value(), 48, 48);
    want.S.DrawMask(8, 0, m, glide::Colour(0xff3366cc));
    EXPECT_EQ(Canvas.Px, want.Px);
    // The 24 unit view box at 48 pixels doubles the coordinates: the full square covers x 0 to 20
    // and y 12 to 36, the hole x 32 to 44 and y 16 to 32.
    EXPECT_EQ(Canvas.S.At(8 + 5, 24), glide::Colour(0xff3366cc)) << "inside the full square";
    EXPECT_EQ(Canvas.S.At(8 + 38, 24), glide::Surface1) << "inside the framed square's hole";
    EXPECT_EQ(Root->cx().CachedIcons(), 1u);
    Draw();
    EXPECT_EQ(Root->cx().CachedIcons(), 1u) << "a second frame draws from the cache";
    Root->cx().DropCaches();
    EXPECT_EQ(Root->cx().CachedIcons(), 0u);
}

TEST_F(IconTest, AnIconThatDoesNotReadDrawsNothingAndAMissingOneASquare) {
    Root = NewRoot(testing::Theme(), Column({Icon}));
    Icon->Set("<svg><path d=\"M0 0\"/></svg>", glide::Colour(0xff3366cc));  // no view box
    Draw();
    for (uint32_t p : Canvas.Px) ASSERT_EQ(p, glide::Surface1.ARGB());
    // A failed read must be remembered as well, or each frame would read the same text again.
    Draw();
    EXPECT_EQ(Root->cx().CachedIcons(), 1u) << "read once, kept as blank";
    Icon->Set("", glide::Colour(0xff3366cc));
    Draw();
    EXPECT_EQ(Canvas.S.At(24, 24), glide::Colour(0xff3366cc)) << "the square's middle";
    EXPECT_EQ(Canvas.S.At(0, 0), glide::Surface1) << "its rounded corner";
}

// Shares outside 0 to 1 are held to the nearer end and NaN counts as 0, while 0.25 of 200 fills
// 50.
TEST(Progress, TheFilledShareOfTheTrack) {
    struct Case {
        std::optional<float> Share;
        std::ptrdiff_t Filled;  // of 200 pixels
    } cases[] = {{0.0f, 0}, {0.25f, 50}, {0.5f, 100}, {1.0f, 200}, {1.5f, 200}, {-1.0f, 0}, {std::nanf(""), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.Share);
        std::optional<float> share = c.Share;
        auto bar = Progress([&] { return share; });
        // 220 less 10 on each side leaves the 200 pixel track the table counts in.
        auto root = NewRoot(testing::Theme(), Column({bar})->Padding(10));
        ui::testing::Canvas canvas{220, 40};
        root->Draw(canvas.S);
        EXPECT_FALSE(bar->Animating());
        EXPECT_EQ(bar->Bounds(), glide::XYWH(10, 10, 200, 6));
        const std::ptrdiff_t y = 13;
        // The track runs from 10 to 210; three pixels at each end, half the bar's height, are left
        // out. For 0.25 the colour changes at x 60.
        for (std::ptrdiff_t x = 13; x < 207; x++) {
            glide::Colour want = x < 10 + c.Filled ? root->Theme().Accent : glide::Surface3;
            ASSERT_EQ(canvas.S.At(x, y), want) << "x " << x;
        }
    }
}

TEST(Progress, WithoutAShareASegmentRunsAlongTheTrack) {
    // Time moves only through Advance, so the segment's positions do not depend on how fast the
    // test runs.
    testing::FakeClock clock;
    std::optional<float> share;
    auto bar = Progress([&] { return share; });
    auto root = NewRoot(testing::Theme(), Column({bar}));
    ui::testing::Canvas canvas{300, 10};
    root->Draw(canvas.S);
    EXPECT_TRUE(bar->Animating()) << "the loop must draw again";
    clock.Advance(progressSweep / 2);
    glide::Rect first = bar->Filled(root->cx());
    EXPECT_EQ(first.Dy(), 6);
    EXPECT_GT(first.Dx(), 0);
    // Another quarter brings the total to three quarters of a sweep, short of a full one that
    // could bring the segment back to the same place.
    clock.Advance(progressSweep / 4);
    glide::Rect later = bar->Filled(root->cx());
    EXPECT_NE(later.X0, first.X0) << "the segment moves with the clock";
    EXPECT_GE(later.X0, 0);
    EXPECT_LE(later.X1, 300);
    // The bar's function reads share by reference, so the new value counts at the next question,
    // without a draw.
    share = 0.5f;
    EXPECT_FALSE(bar->Animating()) << "a known share needs no more frames";
}

}  // namespace
}  // namespace ui
