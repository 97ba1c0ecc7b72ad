// The launcher's window drawn in-process: the registry as tiles with icons,
// launch requests from clicks, Enter and the field, and a registry that
// changes under it.
#include "host/launcher/launcher.h"

#include <gtest/gtest.h>

#include "glide/icon.h"
#include "glide/svg.h"
#include "glide/ui/keys.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "manifest/fields.h"

namespace launcher {
namespace {

// Drives a Launcher in-process through a ui::Root that draws on a 760 by 520 canvas. Registry JSON
// and notes go in through the Launcher's message methods, pointer and key events through Root, and
// launch requests come out in Sent. A registry message is only held as pending until the content
// is next measured, so a frame must be drawn before tiles or bounds are read. Results are checked
// as values (requests, status, focus, tile identity) or as pixels against icons and text rendered
// directly.
constexpr const char* webIcon = R"(<svg viewBox=\"0 0 24 24\"><path d=\"M2 2h20v20H2zm4 4v12h12V6z\"/></svg>)";
// The same icon as webIcon without the backslashes: that one sits inside a JSON string, this one
// goes straight to ParseSVG. Change both together, or the icon comparison fails.
constexpr const char* webIconText = R"(<svg viewBox="0 0 24 24"><path d="M2 2h20v20H2zm4 4v12h12V6z"/></svg>)";

// Doubled braces are fmt's escape for a literal brace. The title goes in without JSON escaping, so
// it must hold no quote or backslash.
std::string webManifest(std::string_view title = "Web") {
    return fmt::format(R"({{"name":"web","title":"{}","schemes":["http","https"],"icon":"{}","colour":"#2f6fdb"}})",
                       title, webIcon);
}
const std::string galleryManifest = R"({"name":"gallery","title":"Gallery","colour":"#8a4fd8"})";
const std::string notesManifest = R"({"name":"notes","title":"Notes"})";

// The columns [first, last) of m with any coverage.
std::pair<std::ptrdiff_t, std::ptrdiff_t> inkedColumns(const glide::Mask& m) {
    // The range starts inside out, so the first covered pixel sets both ends. A mask with no
    // coverage comes back as {W, 0}.
    std::ptrdiff_t first = m.W, last = 0;
    for (std::ptrdiff_t y = 0; y < m.H; y++)
        for (std::ptrdiff_t x = 0; x < m.W; x++)
            if (m.At(x, y) != 0) first = std::min(first, x), last = std::max(last, x + 1);
    return {first, last};
}

struct LauncherTest : ::testing::Test {
    std::vector<LaunchRequest> Sent;
    platform::Status SendResult = platform::Ok();
    launcher::Launcher Launcher{[this](const LaunchRequest& r) {
        // Only accepted requests are recorded; a failed send leaves Sent as it was.
        if (SendResult) Sent.push_back(r);
        return SendResult;
    }};
    // Built from Launcher.Content(), so it has to be declared after Launcher: members are
    // initialised in the order of declaration.
    std::unique_ptr<ui::Root> Root = ui::NewRoot(ui::testing::Theme(), Launcher.Content());
    ui::testing::Canvas Canvas{760, 520};

    // Sends the manifests as one JSON array and draws the frame that puts them in the grid. The
    // comma is left out while the message is just "[", so an empty list sends "[]", a valid
    // registry with no apps. A failed ASSERT here ends this helper, not the test that called it.
    void Registry(const std::vector<std::string>& manifests) {
        std::string message = "[";
        for (const auto& m : manifests) message += (message.size() > 1 ? "," : "") + m;
        ASSERT_TRUE(Launcher.Registry(message + "]"));
        Frame();
    }
    void Frame() { Root->Draw(Canvas.S); }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const auto& [name, tile] : Launcher.Tiles()) out.push_back(name);
        return out;
    }
    // Null if the grid shows no such app, so callers that use the result directly must name one it
    // does show.
    std::shared_ptr<ui::TileW> Tile(std::string_view name) {
        for (const auto& [n, t] : Launcher.Tiles())
            if (n == name) return t;
        return nullptr;
    }
    // Presses and releases at the rectangle's middle, then draws, so that later checks see the
    // click's effect. The rectangle must come from the latest frame's layout.
    void Click(glide::Rect r) {
        Root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 1, 0);
        Root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 0, 1);
        Frame();
    }
    void key(uint16_t code) {
        Root->Key(code, 1);
        Root->Key(code, 0);
    }
    // Types lower-case letters, digits and ". / :" as the US keyboard does.
    void Type(std::string_view text) {
        // Letters count up from 4, so 'c' is 4 + 2 = 6. Digits count up from 30 for '1', so '9' is
        // 38 and '0' follows it at 39 instead of coming before '1'.
        for (char c : text) {
            if (c >= 'a' && c <= 'z') key(uint16_t(4 + (c - 'a')));
            else if (c >= '1' && c <= '9') key(uint16_t(30 + (c - '1')));
            else if (c == '0') key(39);
            else if (c == ' ') key(ui::KeySpace);
            else if (c == '.') key(55);
            else if (c == '/') key(56);
            else if (c == ':') {
                // The colon is a shifted key: 225 is held around 51 and must be released, or the
                // characters after it would be typed shifted too.
                Root->Key(225, 1);
                key(51);
                Root->Key(225, 0);
            } else FAIL() << "no key for " << c;
        }
    }
};

// Empty and blank texts have no first word, so the loop never runs. The address has no white space
// after it, so its end is clamped to the text's size. In the last case words start at 2, 4 and 7,
// and the trailing newline adds no empty word.
TEST(SplitArgs, WordsAtWhiteSpace) {
    struct Case {
        std::string Text;
        std::vector<std::string> Args;
    } cases[] = {{"", {}},
                 {"   ", {}},
                 {"http://127.0.0.1:8080/", {"http://127.0.0.1:8080/"}},
                 {"  a\tb  c\n", {"a", "b", "c"}}};
    for (const auto& c : cases) EXPECT_EQ(SplitArgs(c.Text), c.Args) << c.Text;
}

TEST_F(LauncherTest, TheRegistryShowsAsTilesWithIconsInTheAppsColours) {
    Registry({galleryManifest, webManifest()});
    ASSERT_EQ(Names(), (std::vector<std::string>{"gallery", "web"})) << "in the registry's order";
    // The web app's icon: the icon drawn by the graphics library at the same
    // size in the app's colour, over the window's background.
    auto web = Tile("web");
    const std::ptrdiff_t side = Root->cx().Px(iconSize), pad = Root->cx().Px(ui::tilePadding);
    const glide::Rect b = web->Bounds();
    // The icon is centred across the tile and starts one padding below its top. In a tile 112
    // pixels wide, a 56 pixel icon would start 28 pixels in.
    const std::ptrdiff_t x0 = b.X0 + (b.Dx() - side) / 2, y0 = b.Y0 + pad;
    glide::Mask icon = glide::RenderIcon(glide::ParseSVG(webIconText).value(), side, side);
    ui::testing::Canvas want{side, side};
    // The icon's partly covered edge pixels blend with what lies beneath, so an exact match needs
    // the same background first.
    want.S.Clear(glide::Surface1);
    want.S.DrawMask(0, 0, icon, *manifest::ParseColour("#2f6fdb"));
    for (std::ptrdiff_t y = 0; y < side; y++)
        for (std::ptrdiff_t x = 0; x < side; x++)
            ASSERT_EQ(Canvas.S.At(x0 + x, y0 + y), want.S.At(x, y)) << "icon pixel " << x << ", " << y;
    // The gallery has no icon: a square in its colour.
    const glide::Rect g = Tile("gallery")->Bounds();
    EXPECT_EQ(Canvas.S.At((g.X0 + g.X1) / 2, g.Y0 + pad + side / 2), *manifest::ParseColour("#8a4fd8"));
}

TEST_F(LauncherTest, ATitleStaysInItsTile) {
    struct Case {
        std::string Title;
        bool Cut;
    } cases[] = {{"Notes", false}, {"Notes and Reminders for Every Day", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        // Alone in the grid: the rest of its row is the window's background.
        Registry({fmt::format(R"({{"name":"notes","title":"{}"}})", c.Title)});
        const glide::Rect b = Tile("notes")->Bounds();
        for (std::ptrdiff_t y = b.Y0; y < b.Y1; y++)
            for (std::ptrdiff_t x = b.X1; x < Canvas.S.W(); x++)
                ASSERT_EQ(Canvas.S.At(x, y), glide::Surface1) << "drawn past its tile at " << x << ", " << y;
        // The title's line: the whole title unless it was cut.
        const std::ptrdiff_t pad = Root->cx().Px(ui::tilePadding), below = Root->cx().Px(iconSize + 6);
        glide::Face& f = *Root->Theme().Body;
        // Starts inside out, so a title that drew nothing leaves left at or beyond right and fails
        // the check below.
        std::ptrdiff_t left = b.X1, right = b.X0;
        // Scans only under the icon. The 6 added to iconSize above is the gap tileFor puts between
        // icon and title, and must change with it.
        for (std::ptrdiff_t y = b.Y0 + pad + below; y < b.Y1 - pad; y++)
            for (std::ptrdiff_t x = b.X0; x < b.X1; x++)
                if (Canvas.S.At(x, y) != glide::Surface1) left = std::min(left, x), right = std::max(right, x + 1);
        ASSERT_LT(left, right) << "the title is drawn";
        EXPECT_LE(right - left, f.Measure(c.Title));
        if (!c.Cut) {
            // Compares ink with ink: blank columns at either end of the rendered title cannot be
            // seen on the canvas, so they are left out here as well.
            const auto [first, last] = inkedColumns(f.Render(c.Title));
            EXPECT_EQ(right - left, last - first) << "a title that fits is drawn whole";
        }
    }
}

TEST_F(LauncherTest, AClickOrEnterLaunchesWithTheFieldsWords) {
    Registry({galleryManifest, webManifest()});
    Click(Launcher.Field()->Bounds());
    Type("http://127.0.0.1:8080/ two");
    Click(Tile("web")->Bounds());
    ASSERT_EQ(Sent, (std::vector<LaunchRequest>{{"web", {"http://127.0.0.1:8080/", "two"}}}));
    EXPECT_EQ(Launcher.Status(), "Opening Web");
    // The field is emptied: Enter on the focused app (Tab to the gallery
    // and back) launches it with no arguments.
    Sent.clear();
    key(ui::KeyTab);
    // Shows that Tab really left the web app, so that finding it focused again proves the way
    // back.
    ASSERT_NE(Root->Focus(), Tile("web"));
    Root->Key(225, 1);
    key(ui::KeyTab);
    Root->Key(225, 0);
    ASSERT_EQ(Root->Focus(), Tile("web"));
    key(ui::KeyEnter);
    EXPECT_EQ(Sent, (std::vector<LaunchRequest>{{"web", {}}}));
}

TEST_F(LauncherTest, ArrowsMoveBetweenAppsAndEnterOpensTheOneReached) {
    Registry({galleryManifest, notesManifest, webManifest()});
    Click(Tile("gallery")->Bounds());  // opens it, and focuses it
    Sent.clear();
    key(ui::KeyRight);
    key(ui::KeyRight);
    ASSERT_EQ(Root->Focus(), Tile("web"));
    key(ui::KeyRight);
    EXPECT_EQ(Root->Focus(), Tile("web")) << "the last app stays";
    key(ui::KeyLeft);
    key(ui::KeyEnter);
    EXPECT_EQ(Sent, (std::vector<LaunchRequest>{{"notes", {}}}));
}

// The focus ring is drawn a few units outside the tile: the scroll view
// that holds the grid must leave room for it on every side, the top row's
// and the first column's included.
TEST_F(LauncherTest, TheFocusRingIsDrawnWholeAroundATileOfTheTopRow) {
    Registry({galleryManifest, notesManifest, webManifest()});
    const glide::Rect r = Tile("gallery")->Bounds();
    const std::ptrdiff_t midX = (r.X0 + r.X1) / 2, midY = (r.Y0 + r.Y1) / 2;
    // Bounds are half-open, so X1 and Y1 already lie outside. With X0 = 10 and X1 = 20 the tile
    // covers 10 to 19, and both 8 and 21 are the second pixel out.
    const std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> outside{
        {midX, r.Y0 - 2}, {midX, r.Y1 + 1}, {r.X0 - 2, midY}, {r.X1 + 1, midY}};
    std::vector<uint32_t> without;
    // Sampled before any tile has the focus, as the baseline the ring must differ from.
    for (auto [x, y] : outside) without.push_back(Canvas.S.At(x, y).ARGB());

    Click(r);
    key(ui::KeyRight);
    key(ui::KeyLeft);  // an arrow shows the ring, as Tab does
    ASSERT_EQ(Root->Focus(), Tile("gallery"));
    Frame();
    for (size_t i = 0; i < outside.size(); i++)
        EXPECT_NE(Canvas.S.At(outside[i].first, outside[i].second).ARGB(), without[i])
            << "no ring at " << outside[i].first << ", " << outside[i].second;
}

TEST_F(LauncherTest, EnterInTheFieldOpensTheAddressWithTheAppForItsScheme) {
    Registry({galleryManifest, webManifest()});
    struct Case {
        std::string Typed;
        std::vector<LaunchRequest> Sent;
        std::string Status;
    } cases[] = {
        {"http://example.org/", {{"web", {"http://example.org/"}}}, "Opening Web"},
        {"ftp://example.org/", {}, "No app opens ftp addresses"},
        {"example.org", {}, "Choose the app to open it with"},
    };
    // The cases share one Launcher. The gallery comes first in the registry but lists no schemes,
    // so the http address must pass over it to reach the web app; "example.org" has no colon and
    // therefore no scheme.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        Sent.clear();
        Click(Launcher.Field()->Bounds());
        Type(c.Typed);
        key(ui::KeyEnter);
        EXPECT_EQ(Sent, c.Sent);
        EXPECT_EQ(Launcher.Status(), c.Status);
        // Emptied for the next case (a launch empties it already).
        for (int i = 0; i < 40; i++) key(ui::KeyBackspace);
    }
}

TEST_F(LauncherTest, AFailedSendIsShownAndKeepsTheField) {
    Registry({webManifest()});
    Click(Launcher.Field()->Bounds());
    Type("abc");
    // With the send failing, Launch returns before it empties the field, which is why the second
    // click below still sends "abc".
    SendResult = platform::Fail(platform::Error::New("launch channel: closed"));
    Click(Tile("web")->Bounds());
    EXPECT_EQ(Launcher.Status(), "Cannot open Web: launch channel: closed");
    SendResult = platform::Ok();
    Click(Tile("web")->Bounds());
    EXPECT_EQ(Sent, (std::vector<LaunchRequest>{{"web", {"abc"}}})) << "the words were kept for another try";
}

TEST_F(LauncherTest, ANoteOfAFailedStartIsShownUnderTheField) {
    Registry({webManifest("Web Reader")});
    Click(Tile("web")->Bounds());
    ASSERT_TRUE(Launcher.Received(R"({"app":"web","error":"the executable's signature does not match"})"));
    EXPECT_EQ(Launcher.Status(), "Cannot open Web Reader: the executable's signature does not match");
    ASSERT_TRUE(Launcher.Received(R"({"app":"gone","error":"gone isn't installed"})"));
    EXPECT_EQ(Launcher.Status(), "Cannot open gone: gone isn't installed") << "not in the registry: by its name";
    // The leading brace routes this cut-off message to Note, where it fails to parse before the
    // status is touched.
    EXPECT_FALSE(Launcher.Received(R"({"app":)"));
    // A registry message goes on to the grid.
    ASSERT_TRUE(Launcher.Received(" [" + galleryManifest + "]"));
    // Received only stores the registry; this frame moves it into the grid.
    Frame();
    EXPECT_EQ(Names(), (std::vector<std::string>{"gallery"}));
}

TEST_F(LauncherTest, TheGridFollowsEveryRegistryMessage) {
    Registry({galleryManifest, webManifest()});
    // Holding the old tiles keeps them alive, so a new tile can't reuse an old one's address and
    // pass for it in the comparisons below.
    auto gallery = Tile("gallery"), web = Tile("web");
    // Tab onto the web app: its focus must survive the changes below.
    Click(gallery->Bounds());
    key(ui::KeyTab);
    ASSERT_EQ(Root->Focus(), web);

    Registry({galleryManifest, notesManifest, webManifest()});  // installed
    EXPECT_EQ(Names(), (std::vector<std::string>{"gallery", "notes", "web"}));
    EXPECT_EQ(Tile("web"), web) << "an unchanged app keeps its tile";
    EXPECT_EQ(Root->Focus(), web);
    // The notes app now stands between them, so web has moved from the second cell to the third,
    // two cell widths and gaps from the gallery.
    EXPECT_EQ(web->Bounds().X0 - gallery->Bounds().X0, 2 * Root->cx().Px(cellWidth + ui::Spacing));

    Registry({notesManifest, webManifest("Web 2")});  // gallery removed, web updated
    EXPECT_EQ(Names(), (std::vector<std::string>{"notes", "web"}));
    EXPECT_NE(Tile("web"), web) << "a changed manifest is drawn afresh";

    // Each manifest is parsed before anything is stored, so a refused message leaves no pending
    // registry for the next frame.
    EXPECT_FALSE(Launcher.Registry("[{\"name\":\"\"}]")) << "a message that does not read";
    EXPECT_FALSE(Launcher.Registry("not json"));
    Frame();
    EXPECT_EQ(Names(), (std::vector<std::string>{"notes", "web"})) << "the grid stays as it was";

    Registry({});
    EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace launcher
