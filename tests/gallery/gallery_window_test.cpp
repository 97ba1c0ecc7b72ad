// The gallery as a real process under the compositor stand-in: scripted
// input changes what the window shows, and the window's frames show it.
// Where the controls stand is known from the same gallery laid out here.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "glide/png.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "host/compositor/window_server.h"
#include "host/spawn/spawn.h"
#include "host/up/testing/windows.h"
#include "tests/gallery/gallery.h"

namespace gallery {
namespace {

using namespace std::chrono_literals;
using host::compositor::Image;
using host::compositor::WindowServer;
namespace spawn = host::spawn;

constexpr int W = 720, H = 560;

struct GalleryWindow : ::testing::Test {
    WindowServer server{{.width = 800, .height = 640, .print = false}};
    std::optional<spawn::Process> app;
    uint32_t id = 0;
    int ox = 0, oy = 0;  // the window's content on the screen
    // The same gallery laid out here, for the controls' places.
    std::unique_ptr<Gallery> local = Build();
    std::unique_ptr<ui::Root> localRoot = ui::NewRoot(ui::testing::theme(), local->content);
    ui::testing::Canvas canvas{W, H};

    void SetUp() override {
        spawn::Program p;
        p.path = ZEM_GALLERY_APP;
        p.handles.push_back(server.NewClient("gallery").value());
        app.emplace(spawn::Spawn(std::move(p)).value());
        ASSERT_TRUE(server.WaitWindows(1, platform::After(10s)));
        auto w = server.Windows()[0];
        id = w.id;
        ox = w.x;
        oy = w.y;
        ASSERT_EQ(w.width, uint32_t(W));
        ASSERT_TRUE(server.WaitFrames(id, 1, platform::After(10s)));
        localRoot->Draw(canvas.s);
    }
    void TearDown() override {
        if (!app) return;
        (void)server.CloseWindow(id);
        auto code = app->Wait(10s);
        ASSERT_TRUE(code) << code.error().Message();
        EXPECT_EQ(*code, 0) << "the gallery ends when its window closes";
    }

    Image image() { return server.WindowImage(id).value(); }
    static uint32_t at(const Image& img, int x, int y) { return img.pix[size_t(y * img.width + x)]; }
    // Waits for a frame that shows what `shows` looks for.
    bool waitFor(const std::function<bool(const Image&)>& shows) {
        auto deadline = platform::After(10s);
        while (true) {
            uint64_t frames = server.Windows()[0].frames;
            if (shows(image())) return true;
            if (!server.WaitFrames(id, frames + 1, deadline)) return shows(image());
        }
    }
    void snapshot(const std::string& name) {
        Image img = image();
        auto s = glide::SurfaceOver({reinterpret_cast<uint8_t*>(img.pix.data()), img.pix.size() * 4}, img.width,
                                    img.height, img.width);
        ASSERT_TRUE(s && glide::WritePNG(*s, std::string(ZEM_GALLERY_DIR) + "/window-" + name + ".png"));
    }
    void click(std::ptrdiff_t x, std::ptrdiff_t y) {
        server.MovePointer(int(ox + x), int(oy + y));
        server.PressButton(1, true);
        server.PressButton(1, false);
    }
    void key(uint32_t code) {
        server.KeyEvent(code, 1);
        server.KeyEvent(code, 0);
    }
    // The first row of the scroll bar's thumb.
    static int thumbTop(const Image& img) {
        for (int y = 0; y < img.height; y++)
            if (at(img, W - 5, y) != glide::Surface1.ARGB()) return y;
        return -1;
    }
};

TEST_F(GalleryWindow, ScriptedInputChangesWhatTheWindowShows) {
    snapshot("0-start");
    glide::Rect f = local->nameField->Bounds();
    int mid = int(f.Y0 + f.Y1) / 2;

    // Click into the field and type: the caret follows the text.
    click(f.X0 + 20, mid);
    for (uint32_t c : {11, 8, 15, 15, 18}) key(c);  // h e l l o
    std::ptrdiff_t caretX = local->nameField->inner(localRoot->cx()).X0 + localRoot->Theme().Body->Measure("hello");
    EXPECT_TRUE(waitFor([&](const Image& img) {
        return at(img, int(caretX), mid) == glide::TextPrimary.ARGB() &&
               at(img, int(caretX) + 3, mid) == glide::Desktop.ARGB();
    })) << "the caret after 'hello' at x " << caretX;
    snapshot("1-typed");

    // Shift+Tab twice reaches "Press me"; Space presses it.
    server.KeyEvent(225, 1);
    key(43);
    key(43);
    server.KeyEvent(225, 0);
    Image before = image();
    key(44);
    // "Pressed 0 times" becomes "Pressed 1 times": the counter's pixels change.
    EXPECT_TRUE(waitFor([&](const Image& img) { return img.pix != before.pix; }));
    snapshot("2-pressed-by-space");

    // Holding the pointer down on the primary button darkens it.
    std::ptrdiff_t bx = 24 + 8, by = 0;
    {
        Image img = image();
        for (int y = 0; y < H; y++)
            if (at(img, int(bx), y) == glide::Accent.ARGB()) {
                by = y + 10;
                break;
            }
    }
    ASSERT_GT(by, 0) << "the primary button is on screen";
    server.MovePointer(int(ox + bx), int(oy + by));
    server.PressButton(1, true);
    uint32_t pressed = glide::Lerp(glide::Accent, glide::Colour(0xff000000), 0.18f).ARGB();
    EXPECT_TRUE(waitFor([&](const Image& img) { return at(img, int(bx), int(by)) == pressed; }));
    snapshot("3-button-held");
    server.PressButton(1, false);
    uint32_t hovered = glide::Lerp(glide::Accent, glide::Foreground, 0.1f).ARGB();
    EXPECT_TRUE(waitFor([&](const Image& img) { return at(img, int(bx), int(by)) == hovered; }));

    // Three wheel notches: the content moves up by 144 pixels.
    server.MovePointer(ox + 300, oy + 300);
    ASSERT_TRUE(waitFor([&](const Image& img) { return at(img, int(bx), int(by)) == glide::Accent.ARGB(); }))
        << "the button is no longer hovered";
    Image top = image();
    server.Wheel(0, 3);
    EXPECT_TRUE(waitFor([&](const Image& img) {
        for (int y = 0; y + 144 < H; y += 7)
            for (int x = 0; x < W - 20; x += 3)
                if (at(img, x, y) != at(top, x, y + 144)) return false;
        return true;
    })) << "row 144 of the old frame is the new first row";
    snapshot("4-wheel");

    // A drag upwards on the content scrolls further: the thumb goes down.
    Image scrolled = image();
    int thumbBefore = thumbTop(scrolled);
    server.MovePointer(ox + 300, oy + 450);
    server.PressButton(1, true);
    for (int y = 440; y >= 300; y -= 20) server.MovePointer(ox + 300, oy + y);
    server.PressButton(1, false);
    EXPECT_TRUE(waitFor([&](const Image& img) { return thumbTop(img) > thumbBefore; }));
    snapshot("5-dragged");
}

TEST_F(GalleryWindow, AnIdleWindowDrawsNothingAndUsesNoCPU) {
    auto idle = host::up::testing::WatchIdle(server, id, app->Pid(), 5s);
    std::printf("CPU over 5 idle seconds: %ld ticks\n", idle.ticks);
    EXPECT_FALSE(idle.drew) << "a frame while nothing changed";
    EXPECT_LE(idle.ticks, 1) << "an idle window's process keeps using the CPU";
}

}  // namespace
}  // namespace gallery
