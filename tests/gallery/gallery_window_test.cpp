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
    WindowServer Server{{.Width = 800, .Height = 640, .Print = false}};
    std::optional<spawn::Process> App;
    uint32_t ID = 0;
    int Ox = 0, Oy = 0;  // the window's content on the screen
    // The same gallery laid out here, for the controls' places.
    std::unique_ptr<Gallery> Local = Build();
    std::unique_ptr<ui::Root> LocalRoot = ui::NewRoot(ui::testing::Theme(), Local->Content);
    ui::testing::Canvas Canvas{W, H};

    void SetUp() override {
        spawn::Program p;
        p.Path = ZEM_GALLERY_APP;
        p.Handles.push_back(Server.NewClient("gallery").value());
        App.emplace(spawn::Spawn(std::move(p)).value());
        ASSERT_TRUE(Server.WaitWindows(1, platform::After(10s)));
        auto w = Server.Windows()[0];
        ID = w.ID;
        Ox = w.X;
        Oy = w.Y;
        ASSERT_EQ(w.Width, uint32_t(W));
        ASSERT_TRUE(Server.WaitFrames(ID, 1, platform::After(10s)));
        LocalRoot->Draw(Canvas.S);
    }
    void TearDown() override {
        if (!App) return;
        (void)Server.CloseWindow(ID);
        auto code = App->Wait(10s);
        ASSERT_TRUE(code) << code.error().Message();
        EXPECT_EQ(*code, 0) << "the gallery ends when its window closes";
    }

    Image WindowImage() { return Server.WindowImage(ID).value(); }
    static uint32_t at(const Image& img, int x, int y) { return img.Pix[size_t(y * img.Width + x)]; }
    // Waits for a frame that shows what `shows` looks for.
    bool WaitFor(const std::function<bool(const Image&)>& shows) {
        auto deadline = platform::After(10s);
        while (true) {
            uint64_t frames = Server.Windows()[0].Frames;
            if (shows(WindowImage())) return true;
            if (!Server.WaitFrames(ID, frames + 1, deadline)) return shows(WindowImage());
        }
    }
    void snapshot(const std::string& name) {
        Image img = WindowImage();
        auto s = glide::SurfaceOver({reinterpret_cast<uint8_t*>(img.Pix.data()), img.Pix.size() * 4}, img.Width,
                                    img.Height, img.Width);
        ASSERT_TRUE(s && glide::WritePNG(*s, std::string(ZEM_GALLERY_DIR) + "/window-" + name + ".png"));
    }
    void Click(std::ptrdiff_t x, std::ptrdiff_t y) {
        Server.MovePointer(int(Ox + x), int(Oy + y));
        Server.PressButton(1, true);
        Server.PressButton(1, false);
    }
    void key(uint32_t code) {
        Server.KeyEvent(code, 1);
        Server.KeyEvent(code, 0);
    }
    // The first row of the scroll bar's thumb.
    static int ThumbTop(const Image& img) {
        for (int y = 0; y < img.Height; y++)
            if (at(img, W - 5, y) != glide::Surface1.ARGB()) return y;
        return -1;
    }
};

TEST_F(GalleryWindow, ScriptedInputChangesWhatTheWindowShows) {
    snapshot("0-start");
    glide::Rect f = Local->NameField->Bounds();
    int mid = int(f.Y0 + f.Y1) / 2;

    // Click into the field and type: the caret follows the text.
    Click(f.X0 + 20, mid);
    for (uint32_t c : {11, 8, 15, 15, 18}) key(c);  // h e l l o
    std::ptrdiff_t caretX = Local->NameField->inner(LocalRoot->cx()).X0 + LocalRoot->Theme().Body->Measure("hello");
    EXPECT_TRUE(WaitFor([&](const Image& img) {
        return at(img, int(caretX), mid) == glide::TextPrimary.ARGB() &&
               at(img, int(caretX) + 3, mid) == glide::Desktop.ARGB();
    })) << "the caret after 'hello' at x " << caretX;
    snapshot("1-typed");

    // Shift+Tab twice reaches "Press me"; Space presses it.
    Server.KeyEvent(225, 1);
    key(43);
    key(43);
    Server.KeyEvent(225, 0);
    Image before = WindowImage();
    key(44);
    // "Pressed 0 times" becomes "Pressed 1 times": the counter's pixels change.
    EXPECT_TRUE(WaitFor([&](const Image& img) { return img.Pix != before.Pix; }));
    snapshot("2-pressed-by-space");

    // Holding the pointer down on the primary button darkens it.
    std::ptrdiff_t bx = 24 + 8, by = 0;
    {
        Image img = WindowImage();
        for (int y = 0; y < H; y++)
            if (at(img, int(bx), y) == glide::Accent.ARGB()) {
                by = y + 10;
                break;
            }
    }
    ASSERT_GT(by, 0) << "the primary button is on screen";
    Server.MovePointer(int(Ox + bx), int(Oy + by));
    Server.PressButton(1, true);
    uint32_t pressed = glide::Lerp(glide::Accent, glide::Colour(0xff000000), 0.18f).ARGB();
    EXPECT_TRUE(WaitFor([&](const Image& img) { return at(img, int(bx), int(by)) == pressed; }));
    snapshot("3-button-held");
    Server.PressButton(1, false);
    uint32_t hovered = glide::Lerp(glide::Accent, glide::Foreground, 0.1f).ARGB();
    EXPECT_TRUE(WaitFor([&](const Image& img) { return at(img, int(bx), int(by)) == hovered; }));

    // Three wheel notches: the content moves up by 144 pixels.
    Server.MovePointer(Ox + 300, Oy + 300);
    ASSERT_TRUE(WaitFor([&](const Image& img) { return at(img, int(bx), int(by)) == glide::Accent.ARGB(); }))
        << "the button is no longer hovered";
    Image top = WindowImage();
    Server.Wheel(0, 3);
    EXPECT_TRUE(WaitFor([&](const Image& img) {
        for (int y = 0; y + 144 < H; y += 7)
            for (int x = 0; x < W - 20; x += 3)
                if (at(img, x, y) != at(top, x, y + 144)) return false;
        return true;
    })) << "row 144 of the old frame is the new first row";
    snapshot("4-wheel");

    // A drag upwards on the content scrolls further: the thumb goes down.
    Image scrolled = WindowImage();
    int thumbBefore = ThumbTop(scrolled);
    Server.MovePointer(Ox + 300, Oy + 450);
    Server.PressButton(1, true);
    for (int y = 440; y >= 300; y -= 20) Server.MovePointer(Ox + 300, Oy + y);
    Server.PressButton(1, false);
    EXPECT_TRUE(WaitFor([&](const Image& img) { return ThumbTop(img) > thumbBefore; }));
    snapshot("5-dragged");
}

TEST_F(GalleryWindow, AnIdleWindowDrawsNothingAndUsesNoCPU) {
    auto idle = host::up::testing::WatchIdle(Server, ID, App->Pid(), 5s);
    std::printf("CPU over 5 idle seconds: %ld ticks\n", idle.Ticks);
    EXPECT_FALSE(idle.Drew) << "a frame while nothing changed";
    EXPECT_LE(idle.Ticks, 1) << "an idle window's process keeps using the CPU";
}

}  // namespace
}  // namespace gallery
