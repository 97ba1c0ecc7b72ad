// The gallery in the compositor's real window on a virtual X display, driven
// by xdotool as a person's keyboard and mouse: what the X server shows is the
// gallery's frame, and each step changes it where it must.
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "glide/png.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "host/compositor/sdl_display.h"
#include "host/compositor/testing/xvfb.h"
#include "host/compositor/window_server.h"
#include "host/spawn/spawn.h"
#include "tests/gallery/gallery.h"

// Under AddressSanitizer: SDL starts D-Bus and leaves its library's
// process-wide state for the process's end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace gallery {
namespace {

using namespace std::chrono_literals;
using host::compositor::Image;
using host::compositor::SdlDisplay;
using host::compositor::WindowServer;
using host::compositor::testing::Xvfb;
namespace spawn = host::spawn;

constexpr int W = 720, H = 560;

uint32_t at(const Image& img, int x, int y) { return img.pix[size_t(y * img.width + x)]; }

struct GalleryOnDisplay : ::testing::Test {
    std::unique_ptr<Xvfb> x;
    std::optional<WindowServer> server;
    std::unique_ptr<SdlDisplay> display;
    std::optional<spawn::Process> app;
    uint32_t id = 0;
    int ox = 0, oy = 0;  // the window's content on the screen (and the display)
    std::unique_ptr<Gallery> local = Build();
    std::unique_ptr<ui::Root> localRoot = ui::NewRoot(ui::testing::theme(), local->content);
    ui::testing::Canvas canvas{W, H};

    void SetUp() override {
        auto started = Xvfb::Start(1024, 800);
        if (!started) GTEST_SKIP() << "no virtual display here: " << started.error().Message();
        x = std::move(*started);
        ASSERT_EQ(setenv("DISPLAY", x->Display().c_str(), 1), 0);
        server.emplace(host::compositor::ServerOptions{.width = 800, .height = 640, .print = false});
        auto opened = SdlDisplay::Open(*server);
        ASSERT_TRUE(opened) << opened.error().Message();
        display = std::move(*opened);
        spawn::Program p;
        p.path = ZEM_GALLERY_APP;
        p.handles.push_back(server->NewClient("gallery").value());
        app.emplace(spawn::Spawn(std::move(p)).value());
        ASSERT_TRUE(server->WaitWindows(1, platform::After(10s)));
        auto w = server->Windows()[0];
        id = w.id, ox = w.x, oy = w.y;
        ASSERT_TRUE(server->WaitFrames(id, 1, platform::After(10s)));
        localRoot->Draw(canvas.s);
    }
    void TearDown() override {
        if (app) {
            (void)server->CloseWindow(id);
            auto code = app->Wait(10s);
            EXPECT_TRUE(code && *code == 0) << "the gallery ends when its window closes";
        }
        display.reset();
        server.reset();
    }

    Image image() { return server->WindowImage(id).value(); }
    // Waits for a frame of the window that shows what `shows` looks for.
    bool waitFor(const std::function<bool(const Image&)>& shows) {
        auto deadline = platform::After(10s);
        while (true) {
            uint64_t frames = server->Windows()[0].frames;
            if (shows(image())) return true;
            if (!server->WaitFrames(id, frames + 1, deadline)) return shows(image());
        }
    }
    // The first pixel where the X server's screen differs from the window's
    // frame, if any; the screen is kept as display-NAME.png. A frame that
    // comes while the screen is read (an animation ending) starts it again.
    std::string displayMismatch(const std::string& name) {
        auto deadline = platform::After(10s);
        for (;;) {
            uint64_t frames = server->Windows()[0].frames;
            Image frame = image();
            if (!display->Sync(deadline)) return "no frame drawn";
            auto shot = x->Screenshot();
            if (!shot) return shot.error().Message();
            if (server->Windows()[0].frames != frames && platform::MonoNow() < deadline) continue;
            auto s = glide::SurfaceOver({reinterpret_cast<uint8_t*>(shot->pix.data()), shot->pix.size() * 4},
                                        shot->width, shot->height, shot->width);
            if (!s || !glide::WritePNG(*s, std::string(ZEM_GALLERY_DIR) + "/display-" + name + ".png"))
                return "cannot keep the screen as a PNG";
            for (int y = 0; y < frame.height; y++)
                for (int xx = 0; xx < frame.width; xx++)
                    if (at(*shot, ox + xx, oy + y) != at(frame, xx, y))
                        return fmt::format("({}, {}): {:08x} instead of {:08x}", xx, y, at(*shot, ox + xx, oy + y),
                                           at(frame, xx, y));
            return "";
        }
    }
    void xdotool(const std::string& args) {
        auto done = x->Xdotool(args);
        ASSERT_TRUE(done) << done.error().Message();
    }
};

TEST_F(GalleryOnDisplay, APersonsClicksKeysAndWheelChangeWhatTheDisplayShows) {
    EXPECT_EQ(displayMismatch("0-start"), "");

    // Click into the field and type: the caret follows the text.
    glide::Rect f = local->nameField->Bounds();
    int mid = int(f.Y0 + f.Y1) / 2;
    xdotool(fmt::format("mousemove {} {} click 1", ox + f.X0 + 20, oy + mid));
    xdotool("type --delay 20 hello");
    std::ptrdiff_t caretX = local->nameField->inner(localRoot->cx()).X0 + localRoot->Theme().Body->Measure("hello");
    EXPECT_TRUE(waitFor([&](const Image& img) {
        return at(img, int(caretX), mid) == glide::TextPrimary.ARGB() &&
               at(img, int(caretX) + 3, mid) == glide::Desktop.ARGB();
    })) << "the caret after 'hello' at x " << caretX;
    EXPECT_EQ(displayMismatch("1-typed"), "");

    // Shift+Tab twice reaches "Press me"; Space presses it.
    xdotool("key shift+Tab shift+Tab");
    ASSERT_EQ(displayMismatch("2-tabbed"), "");
    Image before = image();
    xdotool("key space");
    EXPECT_TRUE(waitFor([&](const Image& img) { return img.pix != before.pix; })) << "the counter changes";
    EXPECT_EQ(displayMismatch("3-pressed-by-space"), "");

    // Three notches of the wheel over the content move it up by 144 pixels.
    xdotool(fmt::format("mousemove {} {}", ox + 300, oy + 300));
    // The pointer leaving the controls may change how they look: the frame
    // the wheel starts from is the one after that.
    ASSERT_EQ(displayMismatch("4-pointer-on-content"), "");
    Image top = image();
    xdotool("click --repeat 3 --delay 20 5");
    EXPECT_TRUE(waitFor([&](const Image& img) {
        for (int y = 0; y + 144 < H; y += 7)
            for (int xx = 0; xx < W - 20; xx += 3)
                if (at(img, xx, y) != at(top, xx, y + 144)) return false;
        return true;
    })) << "row 144 of the old frame is the new first row";
    EXPECT_EQ(displayMismatch("5-wheel"), "");
}

}  // namespace
}  // namespace gallery
