// The launcher in zem up's real window on a virtual X display, used as a
// person uses it with xdotool's mouse and keyboard: it shows the image's
// apps with their icons, a click on the web reader opens it, and an address
// typed into the field opens that page (served here on loopback). Idle, it
// draws nothing and uses no processor time.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "glide/icon.h"
#include "glide/svg.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "host/compositor/control.h"
#include "host/compositor/testing/xvfb.h"
#include "host/launcher/launcher.h"
#include "host/up/system.h"
#include "host/up/testing/windows.h"
#include "host/wire/nic_spec.h"
#include "manifest/fields.h"
#include "platform/http/testing/http_server.h"

// Under AddressSanitizer: SDL starts D-Bus and leaves its library's
// process-wide state for the process's end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace launcher {
namespace {

using namespace std::chrono_literals;
using host::compositor::Image;
using host::compositor::WindowInfo;

constexpr int W = 760, H = 520;

uint32_t at(const Image& img, std::ptrdiff_t x, std::ptrdiff_t y) { return img.Pix[size_t(y * img.Width + x)]; }

struct LauncherOnDisplay : ::testing::Test {
    std::unique_ptr<host::compositor::testing::Xvfb> X;
    std::unique_ptr<platform::http::testing::Server> Web;
    std::string Dir;
    std::unique_ptr<host::up::System> System;
    // The apps' lines ("web: HOST · 200 OK · ..."), as they come.
    host::up::testing::AppLines Lines;
    // The same launcher laid out here, for where the apps stand.
    launcher::Launcher Local{[](const LaunchRequest&) { return platform::Ok(); }};
    std::unique_ptr<ui::Root> LocalRoot = ui::NewRoot(ui::testing::Theme(), Local.Content());
    ui::testing::Canvas Canvas{W, H};
    WindowInfo Launcher;

    void SetUp() override {
        auto started = host::compositor::testing::Xvfb::Start(1280, 900);
        if (!started) GTEST_SKIP() << "no virtual display here: " << started.error().Message();
        X = std::move(*started);
        ASSERT_EQ(setenv("DISPLAY", X->Display().c_str(), 1), 0);
        Web = platform::http::testing::Server::Start("127.0.0.1").value();
        Web->Handle("/page.html", [](const auto&, int conn, const auto&) {
            platform::http::testing::Server::Respond(conn, "200 OK", {{"Content-Type", "text/html"}},
                                                     "<title>Lighthouse</title><h1>Lighthouse Notes</h1><p>Kept.</p>");
        });
        std::string t = "/tmp/zem-launcher-XXXXXX";
        Dir = ::mkdtemp(t.data());
        auto booted = host::up::System::Boot({.Nics = {host::wire::ParseNicSpec("slirp").value()},
                                              .Root = Dir + "/var",
                                              .FilesAnswer = "deny",
                                              .NetworkAnswer = "allow",
                                              .PrintStatus = false,
                                              .AttachPath = Dir + "/up.sock",
                                              .NetworkProgram = ZEM_NETWORK_PROGRAM,
                                              .FilesProgram = ZEM_FILES_PROGRAM,
                                              .Display = true,
                                              .Image = ZEM_IMAGE_DIR,
                                              .AppsProgram = ZEM_APPS_PROGRAM,
                                              .LauncherProgram = ZEM_LAUNCHER_PROGRAM,
                                              .AppLine = Lines.Sink()});
        ASSERT_TRUE(booted) << booted.error().Message();
        System = std::move(*booted);
        ASSERT_TRUE(System->Displayed());
        auto w = WindowOf("launcher");
        ASSERT_TRUE(w) << "the launcher opened no window";
        Launcher = *w;
        ASSERT_EQ(Launcher.Width, uint32_t(W));
        // The registry zem up holds, shown by the launcher here as well.
        auto manifests = System->Apps()->Registry(platform::After(30s));
        ASSERT_TRUE(manifests) << manifests.error().Message();
        ASSERT_TRUE(Local.Registry(platform::json::Marshal(*manifests)));
        LocalRoot->Draw(Canvas.S);
        ASSERT_EQ(Local.Tiles().size(), 3u);
    }
    void TearDown() override {
        System.reset();
        Web.reset();
        if (!Dir.empty()) std::filesystem::remove_all(Dir);
    }

    host::compositor::WindowServer& Server() { return System->Compositor(); }
    std::optional<WindowInfo> WindowOf(const std::string& client) {
        return host::up::testing::WindowOf(Server(), client, platform::After(30s));
    }
    bool WaitFor(uint32_t id, const std::function<bool(const Image&)>& shows) {
        return host::up::testing::WaitForFrame(Server(), id, shows, platform::After(20s));
    }
    // The X server's screen once it shows the compositor's last frame,
    // kept as launcher-NAME.png.
    Image Screen(const std::string& name) {
        EXPECT_TRUE(System->SyncDisplay(platform::After(10s)));
        auto shot = X->Screenshot();
        EXPECT_TRUE(shot) << shot.error().Message();
        if (!shot) return {};
        EXPECT_TRUE(host::compositor::WriteImage(*shot, std::string(ZEM_LAUNCHER_DIR) + "/launcher-" + name + ".png"));
        return *shot;
    }
    // The middle of an app's tile on the X screen.
    std::pair<std::ptrdiff_t, std::ptrdiff_t> OnScreen(glide::Rect r) {
        return {Launcher.X + (r.X0 + r.X1) / 2, Launcher.Y + (r.Y0 + r.Y1) / 2};
    }
    std::shared_ptr<ui::TileW> Tile(std::string_view name) {
        for (const auto& [n, t] : Local.Tiles())
            if (n == name) return t;
        return nullptr;
    }
    void Xdotool(const std::string& args) {
        auto done = X->Xdotool(args);
        ASSERT_TRUE(done) << done.error().Message();
    }
    void CloseAndWait(const WindowInfo& w) {
        const size_t before = Server().Windows().size();
        ASSERT_TRUE(Server().CloseWindow(w.ID));
        ASSERT_TRUE(Server().WaitWindows(before - 1, platform::After(10s)));
    }
};

TEST_F(LauncherOnDisplay, APersonOpensTheReaderFromItAndAnAddressTypedIntoIt) {
    // The launcher's frame is the launcher drawn here: the image's apps, in
    // the registry's order.
    ASSERT_TRUE(WaitFor(Launcher.ID, [&](const Image& img) {
        return std::equal(img.Pix.begin(), img.Pix.end(), Canvas.Px.begin(), Canvas.Px.end());
    })) << "the launcher's window is not the launcher drawn with the image's registry";
    Image shot = Screen("0-start");
    ASSERT_GE(shot.Width, Launcher.X + W);
    for (std::ptrdiff_t y = 0; y < H; y++)
        for (std::ptrdiff_t xx = 0; xx < W; xx++)
            ASSERT_EQ(at(shot, Launcher.X + xx, Launcher.Y + y), Canvas.Px[size_t(y * W + xx)])
                << "the display at " << xx << ", " << y;
    // The reader's icon on the display: its manifest's icon rendered by the
    // graphics library at the same size, in its colour.
    auto manifests = System->Apps()->Registry(platform::After(1s)).value();
    auto reader = std::find_if(manifests.begin(), manifests.end(), [](const auto& m) { return m.Name == "web"; });
    ASSERT_NE(reader, manifests.end());
    const std::ptrdiff_t side = LocalRoot->cx().Px(iconSize), pad = LocalRoot->cx().Px(ui::tilePadding);
    const glide::Rect b = Tile("web")->Bounds();
    const std::ptrdiff_t ix = Launcher.X + b.X0 + (b.Dx() - side) / 2, iy = Launcher.Y + b.Y0 + pad;
    ui::testing::Canvas icon{side, side};
    icon.S.Clear(glide::Surface1);
    icon.S.DrawMask(0, 0, glide::RenderIcon(glide::ParseSVG(reader->Icon).value(), side, side),
                    *manifest::ParseColour(reader->Colour));
    size_t coloured = 0;
    for (std::ptrdiff_t y = 0; y < side; y++)
        for (std::ptrdiff_t xx = 0; xx < side; xx++) {
            ASSERT_EQ(at(shot, ix + xx, iy + y), icon.S.At(xx, y).ARGB()) << "icon pixel " << xx << ", " << y;
            coloured += icon.S.At(xx, y) == *manifest::ParseColour(reader->Colour);
        }
    EXPECT_GT(coloured, size_t(side)) << "the icon shows in the reader's colour";

    // Idle: no frame and no processor time.
    auto idle = host::up::testing::WatchIdle(Server(), Launcher.ID, *System->LauncherPid(), 3s);
    std::printf("launcher CPU over 3 idle seconds: %ld ticks\n", idle.Ticks);
    EXPECT_FALSE(idle.Drew) << "a frame while nothing changed";
    EXPECT_LE(idle.Ticks, 1) << "the idle launcher keeps using the processor";

    // A click on the reader opens it.
    auto [wx, wy] = OnScreen(Tile("web")->Bounds());
    Xdotool(fmt::format("mousemove {} {} click 1", wx, wy));
    auto opened = WindowOf("web");
    ASSERT_TRUE(opened) << "the reader opened no window";
    Screen("1-reader");
    CloseAndWait(*opened);

    // An address typed into the field, then a click on the reader: the
    // reader loads that page from this machine's server.
    auto [fx, fy] = OnScreen(Local.Field()->Bounds());
    const std::string address = fmt::format("http://10.0.2.2:{}/page.html", Web->Port());
    Xdotool(fmt::format("mousemove {} {} click 1", fx, fy));
    Xdotool("type --delay 10 " + address);
    EXPECT_TRUE(WaitFor(Launcher.ID, [&](const Image& img) { return img.Pix != Canvas.Px; })) << "typing shows";
    Xdotool(fmt::format("mousemove {} {} click 1", wx, wy));
    auto loaded = Lines.Wait(
        [](const std::string& l) { return l.starts_with("web: 10.0.2.2") && l.find("200 OK") != std::string::npos; },
        platform::After(30s));
    ASSERT_TRUE(loaded) << "the reader did not load the typed address";
    auto requests = Web->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Target, "/page.html");
    auto page = WindowOf("web");
    ASSERT_TRUE(page);
    Screen("2-typed-address");
    CloseAndWait(*page);

    // An app that does not start (its executable changed after signing):
    // the launcher says why below the field, as the launcher here shows the
    // same note.
    std::filesystem::path executable;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir + "/var"))
        if (entry.path().filename() == "gallery" && entry.is_regular_file()) executable = entry.path();
    ASSERT_FALSE(executable.empty());
    {
        std::fstream f(executable, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(4096);
        const char c = char(f.get());
        f.seekp(4096);
        f.put(char(c ^ 1));
    }
    auto [gx, gy] = OnScreen(Tile("gallery")->Bounds());
    Xdotool(fmt::format("mousemove {} {} click 1", gx, gy));
    // The pointer off the tiles, as here.
    Xdotool(fmt::format("mousemove {} {}", Launcher.X + 300, Launcher.Y + 12));
    Local.Launch("gallery");
    ASSERT_TRUE(Local.Received(R"({"app":"gallery","error":"the executable's signature does not match"})"));
    LocalRoot->Draw(Canvas.S);
    EXPECT_TRUE(WaitFor(Launcher.ID, [&](const Image& img) {
        return std::equal(img.Pix.begin(), img.Pix.end(), Canvas.Px.begin(), Canvas.Px.end());
    })) << "the launcher does not show why the gallery did not start";
    for (const auto& w : Server().Windows()) EXPECT_NE(w.Client, "gallery") << "the refused gallery opened a window";
    Screen("3-refused");
}

}  // namespace
}  // namespace launcher
