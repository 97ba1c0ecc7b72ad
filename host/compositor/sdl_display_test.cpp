// The compositor's real window on a virtual X display: the screen read back
// from the X server shows an app's frame, and input made on the display
// reaches the app as the window protocol's codes and positions.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <optional>

#include <fmt/format.h>

#include "host/compositor/network_indicator.h"
#include "host/compositor/sdl_display.h"
#include "host/compositor/testing/pattern_check.h"
#include "host/compositor/testing/pattern_process.h"
#include "host/compositor/testing/xvfb.h"
#include "platform/json.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/channel.h"

// Under AddressSanitizer: SDL starts D-Bus and leaves its library's
// process-wide state for the process's end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace host::compositor {
namespace {

using namespace std::chrono_literals;
using testing::PatternApp;
using testing::Xvfb;

TEST(XwdDump, ReadsBothByteOrdersAndRefusesWhatItCannotRead) {
    // A 2x1 dump at 32 bits a pixel, masks 0xff0000, 0xff00, 0xff.
    auto dump = [](uint32_t byteOrder, uint32_t version, size_t cut) {
        std::string d;
        auto put = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) d += char(v >> s);
        };
        uint32_t fields[25] = {104, version, 2, 24, 2, 1, 0, byteOrder, 32, 0, 32, 32, 8, 4, 0xff0000, 0xff00, 0xff,
                               8, 0, 0, 2, 1, 0, 0, 0};
        for (uint32_t f : fields) put(f);
        d += std::string("win\0", 4);
        const uint8_t lsb[] = {0x30, 0x20, 0x10, 0x00, 0x03, 0x02, 0x01, 0x00};
        const uint8_t msb[] = {0x00, 0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03};
        for (uint8_t b : byteOrder == 0 ? lsb : msb) d += char(b);
        return d.substr(0, d.size() - cut);
    };
    for (uint32_t order : {0u, 1u}) {
        auto img = testing::ParseXwd(dump(order, 7, 0));
        ASSERT_TRUE(img) << img.error().Message();
        EXPECT_EQ(img->Width, 2);
        EXPECT_EQ(img->Pix, (std::vector<uint32_t>{0xff102030, 0xff010203})) << "byte order " << order;
    }
    EXPECT_FALSE(testing::ParseXwd(dump(0, 7, 1))) << "a pixel short";
    EXPECT_FALSE(testing::ParseXwd(dump(0, 6, 0))) << "another version";
    EXPECT_FALSE(testing::ParseXwd(dump(0, 7, 0).substr(0, 50))) << "a header short";
}

struct RealWindow : ::testing::Test {
    std::unique_ptr<Xvfb> X;
    std::optional<WindowServer> Server;
    std::unique_ptr<SdlDisplay> Display;
    std::shared_ptr<OpenQuestions> Questions = std::make_shared<OpenQuestions>();

    void SetUp() override {
        auto started = Xvfb::Start(1024, 800);
        if (!started) GTEST_SKIP() << "no virtual display here: " << started.error().Message();
        X = std::move(*started);
        // SDL finds the display by its name in the environment.
        ASSERT_EQ(setenv("DISPLAY", X->Display().c_str(), 1), 0);
        Server.emplace(ServerOptions{.Width = 640, .Height = 480, .Print = false});
        auto opened = SdlDisplay::Open(*Server, {.Questions = Questions});
        ASSERT_TRUE(opened) << opened.error().Message();
        Display = std::move(*opened);
    }
    void TearDown() override {
        Display.reset();
        Server.reset();
    }

    Image Screenshot() {
        EXPECT_TRUE(Display->Sync(platform::After(10s)));
        auto img = X->Screenshot();
        EXPECT_TRUE(img) << img.error().Message();
        return img ? *img : Image{};
    }
};

TEST_F(RealWindow, ShowsTheAppsFrameAndTakesTheDisplaysInput) {
    PatternApp app(*Server, 200, 120);
    ASSERT_TRUE(Server->WaitWindows(1, platform::After(10s)));
    WindowInfo w = Server->Windows()[0];
    ASSERT_TRUE(Server->WaitFrames(w.ID, 1, platform::After(10s)));
    ASSERT_EQ(app.Expect("frame 200 120"), "");

    // The SDL window stands at the display's top-left corner (no window
    // manager moves it), so screen pixels are display pixels.
    Image shot = Screenshot();
    ASSERT_GE(shot.Width, w.X + 200);
    EXPECT_EQ(testing::PatternMismatch(shot, w.X, w.Y, 200, 120), "");
    EXPECT_EQ(shot.Pix[size_t(w.Y - 1) * shot.Width + w.X - 1], 0xff3070c0) << "the focused window's frame";

    // The pointer, its buttons and the wheel, in window pixels.
    ASSERT_TRUE(X->Xdotool(fmt::format("mousemove {} {}", w.X + 50, w.Y + 40)));
    EXPECT_EQ(app.Expect("pointer 50 40 0"), "");
    ASSERT_TRUE(X->Xdotool("mousedown 1"));
    EXPECT_EQ(app.Expect("pointer 50 40 1"), "");
    ASSERT_TRUE(X->Xdotool("mouseup 1"));
    EXPECT_EQ(app.Expect("pointer 50 40 0"), "");
    ASSERT_TRUE(X->Xdotool("mousedown 3 mouseup 3"));
    EXPECT_EQ(app.Expect("pointer 50 40 2"), "") << "the right button is the protocol's second";
    ASSERT_TRUE(X->Xdotool("click 5"));
    EXPECT_EQ(app.Expect("scroll 0 120"), "") << "a notch towards the end of the content";
    ASSERT_TRUE(X->Xdotool("click 4"));
    EXPECT_EQ(app.Expect("scroll 0 -120"), "");

    // Keys by USB HID usage code: press, then release.
    struct Case {
        const char* Key;
        uint32_t Code;
    };
    for (Case c : {Case{"a", 4}, Case{"Return", 40}, Case{"Tab", 43}, Case{"space", 44}, Case{"shift", 225}}) {
        ASSERT_TRUE(X->Xdotool(fmt::format("keydown {}", c.Key)));
        EXPECT_EQ(app.Expect(fmt::format("key {} 1", c.Code)), "") << c.Key;
        ASSERT_TRUE(X->Xdotool(fmt::format("keyup {}", c.Key)));
        EXPECT_EQ(app.Expect(fmt::format("key {} 0", c.Code)), "") << c.Key;
    }

    ASSERT_TRUE(Server->CloseWindow(w.ID));
    EXPECT_EQ(app.Expect("close"), "");
    auto code = app.Process().Wait(10s);
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 0);
}

TEST_F(RealWindow, TheNetworkQuestionIsAnsweredByThePersonAtTheWindow) {
    // The network service's end of the status channel, played here.
    auto ends = zem::NewChannel().value();
    zem::OwnedHandle service(ends.first), status(ends.second);
    std::thread serving([&] {
        ServeNetwork(status.Get(), {.Policy = AnswerPolicy::Leave, .Open = Questions, .Print = false});
    });
    auto answer = [&] {
        std::array<uint8_t, 1024> buf;
        auto got = zem::ReadMsgWait(service.Get(), buf, {});
        EXPECT_TRUE(got);
        return platform::json::Unmarshal<network::Answer>(
                   std::string_view(reinterpret_cast<const char*>(buf.data()), got ? got->Bytes : 0))
            .value_or(network::Answer{});
    };
    // The panel below the screen: Allow, then Deny, at its right end.
    int allowX = 640 - 160 + 36, denyX = 640 - 80 + 36, y = 480 + panelHeight / 2;
    struct Case {
        uint32_t ID;
        int X;
        bool Allow;
    };
    for (Case c : {Case{7, allowX, true}, Case{8, denyX, false}}) {
        ASSERT_TRUE(zem::Write(service.Get(), platform::json::Marshal(network::ToCompositor{
                                                  .Ask = network::Question{.ID = c.ID, .App = "Web", .Why = "to fetch"}})));
        ASSERT_TRUE(Questions->WaitOpen(c.ID, platform::After(10s)));
        Image before = Screenshot();
        ASSERT_TRUE(X->Xdotool(fmt::format("mousemove {} {} click 1", c.X, y)));
        network::Answer got = answer();
        EXPECT_EQ(got.ID, c.ID);
        EXPECT_EQ(got.Allow, c.Allow);
        EXPECT_TRUE(Questions->List().empty());
        // The question has gone from the panel: the pixels of its buttons
        // are the panel's again.
        Image after = Screenshot();
        EXPECT_NE(before.Pix[size_t(y) * before.Width + c.X], after.Pix[size_t(y) * after.Width + c.X]);
    }
    service.Reset();  // the compositor's loop ends
    serving.join();
}

}  // namespace
}  // namespace host::compositor
