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

uint32_t at(const Image& img, std::ptrdiff_t x, std::ptrdiff_t y) { return img.pix[size_t(y * img.width + x)]; }

struct LauncherOnDisplay : ::testing::Test {
    std::unique_ptr<host::compositor::testing::Xvfb> x;
    std::unique_ptr<platform::http::testing::Server> web;
    std::string dir;
    std::unique_ptr<host::up::System> system;
    // The apps' lines ("web: HOST · 200 OK · ..."), as they come.
    host::up::testing::AppLines lines;
    // The same launcher laid out here, for where the apps stand.
    Launcher local{[](const LaunchRequest&) { return platform::Ok(); }};
    std::unique_ptr<ui::Root> localRoot = ui::NewRoot(ui::testing::theme(), local.Content());
    ui::testing::Canvas canvas{W, H};
    WindowInfo launcher;

    void SetUp() override {
        auto started = host::compositor::testing::Xvfb::Start(1280, 900);
        if (!started) GTEST_SKIP() << "no virtual display here: " << started.error().Message();
        x = std::move(*started);
        ASSERT_EQ(setenv("DISPLAY", x->Display().c_str(), 1), 0);
        web = platform::http::testing::Server::Start("127.0.0.1").value();
        web->Handle("/page.html", [](const auto&, int conn, const auto&) {
            platform::http::testing::Server::Respond(conn, "200 OK", {{"Content-Type", "text/html"}},
                                                     "<title>Lighthouse</title><h1>Lighthouse Notes</h1><p>Kept.</p>");
        });
        std::string t = "/tmp/zem-launcher-XXXXXX";
        dir = ::mkdtemp(t.data());
        auto booted = host::up::System::Boot({.nics = {host::wire::ParseNicSpec("slirp").value()},
                                              .root = dir + "/var",
                                              .filesAnswer = "deny",
                                              .networkAnswer = "allow",
                                              .printStatus = false,
                                              .attachPath = dir + "/up.sock",
                                              .networkProgram = ZEM_NETWORK_PROGRAM,
                                              .filesProgram = ZEM_FILES_PROGRAM,
                                              .display = true,
                                              .image = ZEM_IMAGE_DIR,
                                              .appsProgram = ZEM_APPS_PROGRAM,
                                              .launcherProgram = ZEM_LAUNCHER_PROGRAM,
                                              .appLine = lines.Sink()});
        ASSERT_TRUE(booted) << booted.error().Message();
        system = std::move(*booted);
        ASSERT_TRUE(system->Displayed());
        auto w = windowOf("launcher");
        ASSERT_TRUE(w) << "the launcher opened no window";
        launcher = *w;
        ASSERT_EQ(launcher.width, uint32_t(W));
        // The registry zem up holds, shown by the launcher here as well.
        auto manifests = system->Apps()->Registry(platform::After(30s));
        ASSERT_TRUE(manifests) << manifests.error().Message();
        ASSERT_TRUE(local.Registry(platform::json::Marshal(*manifests)));
        localRoot->Draw(canvas.s);
        ASSERT_EQ(local.Tiles().size(), 3u);
    }
    void TearDown() override {
        system.reset();
        web.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    host::compositor::WindowServer& server() { return system->Compositor(); }
    std::optional<WindowInfo> windowOf(const std::string& client) {
        return host::up::testing::WindowOf(server(), client, platform::After(30s));
    }
    bool waitFor(uint32_t id, const std::function<bool(const Image&)>& shows) {
        return host::up::testing::WaitForFrame(server(), id, shows, platform::After(20s));
    }
    // The X server's screen once it shows the compositor's last frame,
    // kept as launcher-NAME.png.
    Image screen(const std::string& name) {
        EXPECT_TRUE(system->SyncDisplay(platform::After(10s)));
        auto shot = x->Screenshot();
        EXPECT_TRUE(shot) << shot.error().Message();
        if (!shot) return {};
        EXPECT_TRUE(host::compositor::WriteImage(*shot, std::string(ZEM_LAUNCHER_DIR) + "/launcher-" + name + ".png"));
        return *shot;
    }
    // The middle of an app's tile on the X screen.
    std::pair<std::ptrdiff_t, std::ptrdiff_t> onScreen(glide::Rect r) {
        return {launcher.x + (r.X0 + r.X1) / 2, launcher.y + (r.Y0 + r.Y1) / 2};
    }
    std::shared_ptr<ui::TileW> tile(std::string_view name) {
        for (const auto& [n, t] : local.Tiles())
            if (n == name) return t;
        return nullptr;
    }
    void xdotool(const std::string& args) {
        auto done = x->Xdotool(args);
        ASSERT_TRUE(done) << done.error().Message();
    }
    void closeAndWait(const WindowInfo& w) {
        const size_t before = server().Windows().size();
        ASSERT_TRUE(server().CloseWindow(w.id));
        ASSERT_TRUE(server().WaitWindows(before - 1, platform::After(10s)));
    }
};

TEST_F(LauncherOnDisplay, APersonOpensTheReaderFromItAndAnAddressTypedIntoIt) {
    // The launcher's frame is the launcher drawn here: the image's apps, in
    // the registry's order.
    ASSERT_TRUE(waitFor(launcher.id, [&](const Image& img) {
        return std::equal(img.pix.begin(), img.pix.end(), canvas.px.begin(), canvas.px.end());
    })) << "the launcher's window is not the launcher drawn with the image's registry";
    Image shot = screen("0-start");
    ASSERT_GE(shot.width, launcher.x + W);
    for (std::ptrdiff_t y = 0; y < H; y++)
        for (std::ptrdiff_t xx = 0; xx < W; xx++)
            ASSERT_EQ(at(shot, launcher.x + xx, launcher.y + y), canvas.px[size_t(y * W + xx)])
                << "the display at " << xx << ", " << y;
    // The reader's icon on the display: its manifest's icon rendered by the
    // graphics library at the same size, in its colour.
    auto manifests = system->Apps()->Registry(platform::After(1s)).value();
    auto reader = std::find_if(manifests.begin(), manifests.end(), [](const auto& m) { return m.Name == "web"; });
    ASSERT_NE(reader, manifests.end());
    const std::ptrdiff_t side = localRoot->cx().Px(IconSize), pad = localRoot->cx().Px(ui::TilePadding);
    const glide::Rect b = tile("web")->Bounds();
    const std::ptrdiff_t ix = launcher.x + b.X0 + (b.Dx() - side) / 2, iy = launcher.y + b.Y0 + pad;
    ui::testing::Canvas icon{side, side};
    icon.s.Clear(glide::Surface1);
    icon.s.DrawMask(0, 0, glide::RenderIcon(glide::ParseSVG(reader->Icon).value(), side, side),
                    *manifest::ParseColour(reader->Colour));
    size_t coloured = 0;
    for (std::ptrdiff_t y = 0; y < side; y++)
        for (std::ptrdiff_t xx = 0; xx < side; xx++) {
            ASSERT_EQ(at(shot, ix + xx, iy + y), icon.s.At(xx, y).ARGB()) << "icon pixel " << xx << ", " << y;
            coloured += icon.s.At(xx, y) == *manifest::ParseColour(reader->Colour);
        }
    EXPECT_GT(coloured, size_t(side)) << "the icon shows in the reader's colour";

    // Idle: no frame and no processor time.
    auto idle = host::up::testing::WatchIdle(server(), launcher.id, *system->LauncherPid(), 3s);
    std::printf("launcher CPU over 3 idle seconds: %ld ticks\n", idle.ticks);
    EXPECT_FALSE(idle.drew) << "a frame while nothing changed";
    EXPECT_LE(idle.ticks, 1) << "the idle launcher keeps using the processor";

    // A click on the reader opens it.
    auto [wx, wy] = onScreen(tile("web")->Bounds());
    xdotool(fmt::format("mousemove {} {} click 1", wx, wy));
    auto opened = windowOf("web");
    ASSERT_TRUE(opened) << "the reader opened no window";
    screen("1-reader");
    closeAndWait(*opened);

    // An address typed into the field, then a click on the reader: the
    // reader loads that page from this machine's server.
    auto [fx, fy] = onScreen(local.Field()->Bounds());
    const std::string address = fmt::format("http://10.0.2.2:{}/page.html", web->Port());
    xdotool(fmt::format("mousemove {} {} click 1", fx, fy));
    xdotool("type --delay 10 " + address);
    EXPECT_TRUE(waitFor(launcher.id, [&](const Image& img) { return img.pix != canvas.px; })) << "typing shows";
    xdotool(fmt::format("mousemove {} {} click 1", wx, wy));
    auto loaded = lines.Wait(
        [](const std::string& l) { return l.starts_with("web: 10.0.2.2") && l.find("200 OK") != std::string::npos; },
        platform::After(30s));
    ASSERT_TRUE(loaded) << "the reader did not load the typed address";
    auto requests = web->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/page.html");
    auto page = windowOf("web");
    ASSERT_TRUE(page);
    screen("2-typed-address");
    closeAndWait(*page);

    // An app that does not start (its executable changed after signing):
    // the launcher says why below the field, as the launcher here shows the
    // same note.
    std::filesystem::path executable;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir + "/var"))
        if (entry.path().filename() == "gallery" && entry.is_regular_file()) executable = entry.path();
    ASSERT_FALSE(executable.empty());
    {
        std::fstream f(executable, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(4096);
        const char c = char(f.get());
        f.seekp(4096);
        f.put(char(c ^ 1));
    }
    auto [gx, gy] = onScreen(tile("gallery")->Bounds());
    xdotool(fmt::format("mousemove {} {} click 1", gx, gy));
    // The pointer off the tiles, as here.
    xdotool(fmt::format("mousemove {} {}", launcher.x + 300, launcher.y + 12));
    local.Launch("gallery");
    ASSERT_TRUE(local.Received(R"({"app":"gallery","error":"the executable's signature does not match"})"));
    localRoot->Draw(canvas.s);
    EXPECT_TRUE(waitFor(launcher.id, [&](const Image& img) {
        return std::equal(img.pix.begin(), img.pix.end(), canvas.px.begin(), canvas.px.end());
    })) << "the launcher does not show why the gallery did not start";
    for (const auto& w : server().Windows()) EXPECT_NE(w.client, "gallery") << "the refused gallery opened a window";
    screen("3-refused");
}

}  // namespace
}  // namespace launcher
