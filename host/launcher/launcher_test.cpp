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

constexpr const char* webIcon = R"(<svg viewBox=\"0 0 24 24\"><path d=\"M2 2h20v20H2zm4 4v12h12V6z\"/></svg>)";
constexpr const char* webIconText = R"(<svg viewBox="0 0 24 24"><path d="M2 2h20v20H2zm4 4v12h12V6z"/></svg>)";

std::string webManifest(std::string_view title = "Web") {
    return fmt::format(R"({{"name":"web","title":"{}","schemes":["http","https"],"icon":"{}","colour":"#2f6fdb"}})",
                       title, webIcon);
}
const std::string galleryManifest = R"({"name":"gallery","title":"Gallery","colour":"#8a4fd8"})";
const std::string notesManifest = R"({"name":"notes","title":"Notes"})";

// The columns [first, last) of m with any coverage.
std::pair<std::ptrdiff_t, std::ptrdiff_t> inkedColumns(const glide::Mask& m) {
    std::ptrdiff_t first = m.W, last = 0;
    for (std::ptrdiff_t y = 0; y < m.H; y++)
        for (std::ptrdiff_t x = 0; x < m.W; x++)
            if (m.At(x, y) != 0) first = std::min(first, x), last = std::max(last, x + 1);
    return {first, last};
}

struct LauncherTest : ::testing::Test {
    std::vector<LaunchRequest> sent;
    platform::Status sendResult = platform::Ok();
    Launcher launcher{[this](const LaunchRequest& r) {
        if (sendResult) sent.push_back(r);
        return sendResult;
    }};
    std::unique_ptr<ui::Root> root = ui::NewRoot(ui::testing::theme(), launcher.Content());
    ui::testing::Canvas canvas{760, 520};

    void registry(const std::vector<std::string>& manifests) {
        std::string message = "[";
        for (const auto& m : manifests) message += (message.size() > 1 ? "," : "") + m;
        ASSERT_TRUE(launcher.Registry(message + "]"));
        frame();
    }
    void frame() { root->Draw(canvas.s); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& [name, tile] : launcher.Tiles()) out.push_back(name);
        return out;
    }
    std::shared_ptr<ui::TileW> tile(std::string_view name) {
        for (const auto& [n, t] : launcher.Tiles())
            if (n == name) return t;
        return nullptr;
    }
    void click(glide::Rect r) {
        root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 1, 0);
        root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 0, 1);
        frame();
    }
    void key(uint16_t code) {
        root->Key(code, 1);
        root->Key(code, 0);
    }
    // Types lower-case letters, digits and ". / :" as the US keyboard does.
    void type(std::string_view text) {
        for (char c : text) {
            if (c >= 'a' && c <= 'z') key(uint16_t(4 + (c - 'a')));
            else if (c >= '1' && c <= '9') key(uint16_t(30 + (c - '1')));
            else if (c == '0') key(39);
            else if (c == ' ') key(ui::KeySpace);
            else if (c == '.') key(55);
            else if (c == '/') key(56);
            else if (c == ':') {
                root->Key(225, 1);
                key(51);
                root->Key(225, 0);
            } else FAIL() << "no key for " << c;
        }
    }
};

TEST(SplitArgs, WordsAtWhiteSpace) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
    } cases[] = {{"", {}},
                 {"   ", {}},
                 {"http://127.0.0.1:8080/", {"http://127.0.0.1:8080/"}},
                 {"  a\tb  c\n", {"a", "b", "c"}}};
    for (const auto& c : cases) EXPECT_EQ(SplitArgs(c.text), c.args) << c.text;
}

TEST_F(LauncherTest, TheRegistryShowsAsTilesWithIconsInTheAppsColours) {
    registry({galleryManifest, webManifest()});
    ASSERT_EQ(names(), (std::vector<std::string>{"gallery", "web"})) << "in the registry's order";
    // The web app's icon: the icon drawn by the graphics library at the same
    // size in the app's colour, over the window's background.
    auto web = tile("web");
    const std::ptrdiff_t side = root->cx().Px(IconSize), pad = root->cx().Px(ui::TilePadding);
    const glide::Rect b = web->Bounds();
    const std::ptrdiff_t x0 = b.X0 + (b.Dx() - side) / 2, y0 = b.Y0 + pad;
    glide::Mask icon = glide::RenderIcon(glide::ParseSVG(webIconText).value(), side, side);
    ui::testing::Canvas want{side, side};
    want.s.Clear(glide::Surface1);
    want.s.DrawMask(0, 0, icon, *manifest::ParseColour("#2f6fdb"));
    for (std::ptrdiff_t y = 0; y < side; y++)
        for (std::ptrdiff_t x = 0; x < side; x++)
            ASSERT_EQ(canvas.s.At(x0 + x, y0 + y), want.s.At(x, y)) << "icon pixel " << x << ", " << y;
    // The gallery has no icon: a square in its colour.
    const glide::Rect g = tile("gallery")->Bounds();
    EXPECT_EQ(canvas.s.At((g.X0 + g.X1) / 2, g.Y0 + pad + side / 2), *manifest::ParseColour("#8a4fd8"));
}

TEST_F(LauncherTest, ATitleStaysInItsTile) {
    struct Case {
        std::string title;
        bool cut;
    } cases[] = {{"Notes", false}, {"Notes and Reminders for Every Day", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Alone in the grid: the rest of its row is the window's background.
        registry({fmt::format(R"({{"name":"notes","title":"{}"}})", c.title)});
        const glide::Rect b = tile("notes")->Bounds();
        for (std::ptrdiff_t y = b.Y0; y < b.Y1; y++)
            for (std::ptrdiff_t x = b.X1; x < canvas.s.W(); x++)
                ASSERT_EQ(canvas.s.At(x, y), glide::Surface1) << "drawn past its tile at " << x << ", " << y;
        // The title's line: the whole title unless it was cut.
        const std::ptrdiff_t pad = root->cx().Px(ui::TilePadding), below = root->cx().Px(IconSize + 6);
        glide::Face& f = *root->Theme().Body;
        std::ptrdiff_t left = b.X1, right = b.X0;
        for (std::ptrdiff_t y = b.Y0 + pad + below; y < b.Y1 - pad; y++)
            for (std::ptrdiff_t x = b.X0; x < b.X1; x++)
                if (canvas.s.At(x, y) != glide::Surface1) left = std::min(left, x), right = std::max(right, x + 1);
        ASSERT_LT(left, right) << "the title is drawn";
        EXPECT_LE(right - left, f.Measure(c.title));
        if (!c.cut) {
            const auto [first, last] = inkedColumns(f.Render(c.title));
            EXPECT_EQ(right - left, last - first) << "a title that fits is drawn whole";
        }
    }
}

TEST_F(LauncherTest, AClickOrEnterLaunchesWithTheFieldsWords) {
    registry({galleryManifest, webManifest()});
    click(launcher.Field()->Bounds());
    type("http://127.0.0.1:8080/ two");
    click(tile("web")->Bounds());
    ASSERT_EQ(sent, (std::vector<LaunchRequest>{{"web", {"http://127.0.0.1:8080/", "two"}}}));
    EXPECT_EQ(launcher.Status(), "Opening Web");
    // The field is emptied: Enter on the focused app (Tab to the gallery
    // and back) launches it with no arguments.
    sent.clear();
    key(ui::KeyTab);
    ASSERT_NE(root->Focus(), tile("web"));
    root->Key(225, 1);
    key(ui::KeyTab);
    root->Key(225, 0);
    ASSERT_EQ(root->Focus(), tile("web"));
    key(ui::KeyEnter);
    EXPECT_EQ(sent, (std::vector<LaunchRequest>{{"web", {}}}));
}

TEST_F(LauncherTest, ArrowsMoveBetweenAppsAndEnterOpensTheOneReached) {
    registry({galleryManifest, notesManifest, webManifest()});
    click(tile("gallery")->Bounds());  // opens it, and focuses it
    sent.clear();
    key(ui::KeyRight);
    key(ui::KeyRight);
    ASSERT_EQ(root->Focus(), tile("web"));
    key(ui::KeyRight);
    EXPECT_EQ(root->Focus(), tile("web")) << "the last app stays";
    key(ui::KeyLeft);
    key(ui::KeyEnter);
    EXPECT_EQ(sent, (std::vector<LaunchRequest>{{"notes", {}}}));
}

// The focus ring is drawn a few units outside the tile: the scroll view
// that holds the grid must leave room for it on every side, the top row's
// and the first column's included.
TEST_F(LauncherTest, TheFocusRingIsDrawnWholeAroundATileOfTheTopRow) {
    registry({galleryManifest, notesManifest, webManifest()});
    const glide::Rect r = tile("gallery")->Bounds();
    const std::ptrdiff_t midX = (r.X0 + r.X1) / 2, midY = (r.Y0 + r.Y1) / 2;
    const std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> outside{
        {midX, r.Y0 - 2}, {midX, r.Y1 + 1}, {r.X0 - 2, midY}, {r.X1 + 1, midY}};
    std::vector<uint32_t> without;
    for (auto [x, y] : outside) without.push_back(canvas.s.At(x, y).ARGB());

    click(r);
    key(ui::KeyRight);
    key(ui::KeyLeft);  // an arrow shows the ring, as Tab does
    ASSERT_EQ(root->Focus(), tile("gallery"));
    frame();
    for (size_t i = 0; i < outside.size(); i++)
        EXPECT_NE(canvas.s.At(outside[i].first, outside[i].second).ARGB(), without[i])
            << "no ring at " << outside[i].first << ", " << outside[i].second;
}

TEST_F(LauncherTest, EnterInTheFieldOpensTheAddressWithTheAppForItsScheme) {
    registry({galleryManifest, webManifest()});
    struct Case {
        std::string typed;
        std::vector<LaunchRequest> sent;
        std::string status;
    } cases[] = {
        {"http://example.org/", {{"web", {"http://example.org/"}}}, "Opening Web"},
        {"ftp://example.org/", {}, "No app opens ftp addresses"},
        {"example.org", {}, "Choose the app to open it with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        sent.clear();
        click(launcher.Field()->Bounds());
        type(c.typed);
        key(ui::KeyEnter);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(launcher.Status(), c.status);
        // Emptied for the next case (a launch empties it already).
        for (int i = 0; i < 40; i++) key(ui::KeyBackspace);
    }
}

TEST_F(LauncherTest, AFailedSendIsShownAndKeepsTheField) {
    registry({webManifest()});
    click(launcher.Field()->Bounds());
    type("abc");
    sendResult = platform::Fail(platform::Error::New("launch channel: closed"));
    click(tile("web")->Bounds());
    EXPECT_EQ(launcher.Status(), "Cannot open Web: launch channel: closed");
    sendResult = platform::Ok();
    click(tile("web")->Bounds());
    EXPECT_EQ(sent, (std::vector<LaunchRequest>{{"web", {"abc"}}})) << "the words were kept for another try";
}

TEST_F(LauncherTest, ANoteOfAFailedStartIsShownUnderTheField) {
    registry({webManifest("Web Reader")});
    click(tile("web")->Bounds());
    ASSERT_TRUE(launcher.Received(R"({"app":"web","error":"the executable's signature does not match"})"));
    EXPECT_EQ(launcher.Status(), "Cannot open Web Reader: the executable's signature does not match");
    ASSERT_TRUE(launcher.Received(R"({"app":"gone","error":"gone isn't installed"})"));
    EXPECT_EQ(launcher.Status(), "Cannot open gone: gone isn't installed") << "not in the registry: by its name";
    EXPECT_FALSE(launcher.Received(R"({"app":)"));
    // A registry message goes on to the grid.
    ASSERT_TRUE(launcher.Received(" [" + galleryManifest + "]"));
    frame();
    EXPECT_EQ(names(), (std::vector<std::string>{"gallery"}));
}

TEST_F(LauncherTest, TheGridFollowsEveryRegistryMessage) {
    registry({galleryManifest, webManifest()});
    auto gallery = tile("gallery"), web = tile("web");
    // Tab onto the web app: its focus must survive the changes below.
    click(gallery->Bounds());
    key(ui::KeyTab);
    ASSERT_EQ(root->Focus(), web);

    registry({galleryManifest, notesManifest, webManifest()});  // installed
    EXPECT_EQ(names(), (std::vector<std::string>{"gallery", "notes", "web"}));
    EXPECT_EQ(tile("web"), web) << "an unchanged app keeps its tile";
    EXPECT_EQ(root->Focus(), web);
    EXPECT_EQ(web->Bounds().X0 - gallery->Bounds().X0, 2 * root->cx().Px(CellWidth + ui::Spacing));

    registry({notesManifest, webManifest("Web 2")});  // gallery removed, web updated
    EXPECT_EQ(names(), (std::vector<std::string>{"notes", "web"}));
    EXPECT_NE(tile("web"), web) << "a changed manifest is drawn afresh";

    EXPECT_FALSE(launcher.Registry("[{\"name\":\"\"}]")) << "a message that does not read";
    EXPECT_FALSE(launcher.Registry("not json"));
    frame();
    EXPECT_EQ(names(), (std::vector<std::string>{"notes", "web"})) << "the grid stays as it was";

    registry({});
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace launcher
