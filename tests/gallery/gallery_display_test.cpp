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

uint32_t at(const Image& img, int x, int y) { return img.Pix[size_t(y * img.Width + x)]; }

struct GalleryOnDisplay : ::testing::Test {
    std::unique_ptr<Xvfb> X;
    std::optional<WindowServer> Server;
    std::unique_ptr<SdlDisplay> Display;
    std::optional<spawn::Process> App;
    uint32_t ID = 0;
    int Ox = 0, Oy = 0;  // the window's content on the screen (and the display)
    std::unique_ptr<Gallery> Local = Build();
    std::unique_ptr<ui::Root> LocalRoot = ui::NewRoot(ui::testing::Theme(), Local->Content);
    ui::testing::Canvas Canvas{W, H};

    void SetUp() override {
        auto started = Xvfb::Start(1024, 800);
        if (!started) GTEST_SKIP() << "no virtual display here: " << started.error().Message();
        X = std::move(*started);
        ASSERT_EQ(setenv("DISPLAY", X->Display().c_str(), 1), 0);
        Server.emplace(host::compositor::ServerOptions{.Width = 800, .Height = 640, .Print = false});
        auto opened = SdlDisplay::Open(*Server);
        ASSERT_TRUE(opened) << opened.error().Message();
        Display = std::move(*opened);
        spawn::Program p;
        p.Path = ZEM_GALLERY_APP;
        p.Handles.push_back(Server->NewClient("gallery").value());
        App.emplace(spawn::Spawn(std::move(p)).value());
        ASSERT_TRUE(Server->WaitWindows(1, platform::After(10s)));
        auto w = Server->Windows()[0];
        ID = w.ID, Ox = w.X, Oy = w.Y;
        ASSERT_TRUE(Server->WaitFrames(ID, 1, platform::After(10s)));
        LocalRoot->Draw(Canvas.S);
    }
    void TearDown() override {
        if (App) {
            (void)Server->CloseWindow(ID);
            auto code = App->Wait(10s);
            EXPECT_TRUE(code && *code == 0) << "the gallery ends when its window closes";
        }
        Display.reset();
        Server.reset();
    }

    Image WindowImage() { return Server->WindowImage(ID).value(); }
    // Waits for a frame of the window that shows what `shows` looks for.
    bool WaitFor(const std::function<bool(const Image&)>& shows) {
        auto deadline = platform::After(10s);
        while (true) {
            uint64_t frames = Server->Windows()[0].Frames;
            if (shows(WindowImage())) return true;
            if (!Server->WaitFrames(ID, frames + 1, deadline)) return shows(WindowImage());
        }
    }
    // The first pixel where the X server's screen differs from the window's
    // frame, if any; the screen is kept as display-NAME.png. A frame that
    // comes while the screen is read (an animation ending) starts it again.
    std::string DisplayMismatch(const std::string& name) {
        auto deadline = platform::After(10s);
        for (;;) {
            uint64_t frames = Server->Windows()[0].Frames;
            Image frame = WindowImage();
            if (!Display->Sync(deadline)) return "no frame drawn";
            auto shot = X->Screenshot();
            if (!shot) return shot.error().Message();
            if (Server->Windows()[0].Frames != frames && platform::MonoNow() < deadline) continue;
            auto s = glide::SurfaceOver({reinterpret_cast<uint8_t*>(shot->Pix.data()), shot->Pix.size() * 4},
                                        shot->Width, shot->Height, shot->Width);
            if (!s || !glide::WritePNG(*s, std::string(ZEM_GALLERY_DIR) + "/display-" + name + ".png"))
                return "cannot keep the screen as a PNG";
            for (int y = 0; y < frame.Height; y++)
                for (int xx = 0; xx < frame.Width; xx++)
                    if (at(*shot, Ox + xx, Oy + y) != at(frame, xx, y))
                        return fmt::format("({}, {}): {:08x} instead of {:08x}", xx, y, at(*shot, Ox + xx, Oy + y),
                                           at(frame, xx, y));
            return "";
        }
    }
    void Xdotool(const std::string& args) {
        auto done = X->Xdotool(args);
        ASSERT_TRUE(done) << done.error().Message();
    }
};

TEST_F(GalleryOnDisplay, APersonsClicksKeysAndWheelChangeWhatTheDisplayShows) {
    EXPECT_EQ(DisplayMismatch("0-start"), "");

    // Click into the field and type: the caret follows the text.
    glide::Rect f = Local->NameField->Bounds();
    int mid = int(f.Y0 + f.Y1) / 2;
    Xdotool(fmt::format("mousemove {} {} click 1", Ox + f.X0 + 20, Oy + mid));
    Xdotool("type --delay 20 hello");
    std::ptrdiff_t caretX = Local->NameField->inner(LocalRoot->cx()).X0 + LocalRoot->Theme().Body->Measure("hello");
    EXPECT_TRUE(WaitFor([&](const Image& img) {
        return at(img, int(caretX), mid) == glide::TextPrimary.ARGB() &&
               at(img, int(caretX) + 3, mid) == glide::Desktop.ARGB();
    })) << "the caret after 'hello' at x " << caretX;
    EXPECT_EQ(DisplayMismatch("1-typed"), "");

    // Shift+Tab twice reaches "Press me"; Space presses it.
    Xdotool("key shift+Tab shift+Tab");
    ASSERT_EQ(DisplayMismatch("2-tabbed"), "");
    Image before = WindowImage();
    Xdotool("key space");
    EXPECT_TRUE(WaitFor([&](const Image& img) { return img.Pix != before.Pix; })) << "the counter changes";
    EXPECT_EQ(DisplayMismatch("3-pressed-by-space"), "");

    // Three notches of the wheel over the content move it up by 144 pixels.
    Xdotool(fmt::format("mousemove {} {}", Ox + 300, Oy + 300));
    // The pointer leaving the controls may change how they look: the frame
    // the wheel starts from is the one after that.
    ASSERT_EQ(DisplayMismatch("4-pointer-on-content"), "");
    Image top = WindowImage();
    Xdotool("click --repeat 3 --delay 20 5");
    EXPECT_TRUE(WaitFor([&](const Image& img) {
        for (int y = 0; y + 144 < H; y += 7)
            for (int xx = 0; xx < W - 20; xx += 3)
                if (at(img, xx, y) != at(top, xx, y + 144)) return false;
        return true;
    })) << "row 144 of the old frame is the new first row";
    EXPECT_EQ(DisplayMismatch("5-wheel"), "");
}

}  // namespace
}  // namespace gallery
