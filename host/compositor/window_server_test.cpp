// The compositor's window half: a real app process draws into a window and
// receives input; misbehaving clients scripted in the test cost only
// themselves.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>

#include "host/compositor/control.h"
#include "host/compositor/testing/pattern_check.h"
#include "host/compositor/testing/pattern_process.h"
#include "host/compositor/window_server.h"
#include "host/spawn/spawn.h"
#include "sdk/zem/channel.h"

namespace host::compositor {
namespace {

using namespace std::chrono_literals;

platform::MonoTime soon() { return platform::After(10s); }

Image readPNG(const std::string& path) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << path;
    img.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
    Image out{int(img.width), int(img.height), std::vector<uint32_t>(size_t(img.width) * img.height)};
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.pix.data(), 0, nullptr));
    return out;
}

using testing::PatternApp;

TEST(WindowServer, AnAppsFrameInputAndGeometryOverRealProcesses) {
    WindowServer server({.width = 640, .height = 480, .print = false});
    PatternApp app(server, 200, 120);
    // The first frame is drawn before the app reads its first event.
    std::set<std::string> first{app.next(), app.next()};
    EXPECT_EQ(first, (std::set<std::string>{"focus 1", "frame 200 120"}));
    auto windows = server.Windows();
    ASSERT_EQ(windows.size(), 1u);
    uint32_t id = windows[0].id;
    ASSERT_TRUE(server.WaitFrames(id, 1, soon()));

    // The snapshots: the window's frame exactly, and the same pixels on the
    // screen where the window stands.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("compositor-test-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string one = (dir / "window.png").string(), screen = (dir / "screen.png").string();
    ASSERT_TRUE(RunCommand(server, fmt::format("snapshot {} {}", one, id)));
    ASSERT_TRUE(RunCommand(server, fmt::format("snapshot {}", screen)));
    Image shot = readPNG(one);
    ASSERT_EQ((std::array{shot.width, shot.height}), (std::array{200, 120}));
    EXPECT_EQ(testing::PatternMismatch(shot, 0, 0, 200, 120), "");
    Image whole = readPNG(screen);
    ASSERT_EQ((std::array{whole.width, whole.height}), (std::array{640, 480}));
    EXPECT_EQ(testing::PatternMismatch(whole, windows[0].x, windows[0].y, 200, 120), "");

    // A resize reaches the app as Configure and its next frame fills the
    // new size, smaller (same memory) or larger (new memory).
    for (auto [w, h] : {std::pair{150, 100}, std::pair{300, 150}}) {
        ASSERT_TRUE(RunCommand(server, fmt::format("resize {} {} {}", id, w, h)));
        EXPECT_EQ(app.next(), fmt::format("configure {} {} 100", w, h));
        EXPECT_EQ(app.next(), fmt::format("frame {} {}", w, h));
    }
    ASSERT_TRUE(server.WaitFrames(id, 3, soon()));
    Image resized = server.WindowImage(id).value();
    ASSERT_EQ((std::array{resized.width, resized.height}), (std::array{300, 150}));
    EXPECT_EQ(testing::PatternMismatch(resized, 0, 0, 300, 150), "");
    ASSERT_TRUE(RunCommand(server, "scale 200"));
    EXPECT_EQ(app.next(), "configure 300 150 200");
    EXPECT_EQ(app.next(), "frame 300 150");

    // Input: a click inside the window, the wheel, a key tapped.
    int x = windows[0].x + 10, y = windows[0].y + 20;
    ASSERT_TRUE(RunCommand(server, fmt::format("click {} {}", x, y)));
    EXPECT_EQ(app.next(), "pointer 10 20 0");
    EXPECT_EQ(app.next(), "pointer 10 20 1");
    EXPECT_EQ(app.next(), "pointer 10 20 0");
    ASSERT_TRUE(RunCommand(server, "wheel 0 -2"));
    EXPECT_EQ(app.next(), "scroll 0 -240");
    ASSERT_TRUE(RunCommand(server, "key 4"));
    EXPECT_EQ(app.next(), "key 4 1");
    EXPECT_EQ(app.next(), "key 4 0");
    ASSERT_TRUE(RunCommand(server, "key 225 repeat"));
    EXPECT_EQ(app.next(), "key 225 2");
    // A click outside every window reaches no app.
    ASSERT_TRUE(RunCommand(server, "click 630 470"));
    ASSERT_TRUE(RunCommand(server, fmt::format("close {}", id)));
    EXPECT_EQ(app.next(), "focus 0");  // the click on the desktop took the focus
    EXPECT_EQ(app.next(), "close");
    EXPECT_EQ(app.process().Wait(10s).value(), 0);
    std::filesystem::remove_all(dir);
}

// A client scripted in the test: raw messages on its own channel.
struct RawClient {
    explicit RawClient(WindowServer& s) : ch(s.NewClient("raw").value()) {}

    void send(const win::Message& m) { ASSERT_TRUE(zem::Write(ch.Get(), win::Marshal(m))); }
    void sendBytes(std::vector<uint8_t> b) { ASSERT_TRUE(zem::Write(ch.Get(), b)); }

    // The next event, with its handle (if any) kept open.
    win::Message next(zem::OwnedHandle* handle = nullptr) {
        std::array<uint8_t, 1024> buf;
        std::array<zem::Handle, 4> hs{};
        auto got = zem::ReadMsgWait(ch.Get(), buf, hs);
        EXPECT_TRUE(got);
        if (!got) return win::Opened{"gone"};
        EXPECT_LE(got->bytes, win::MaxMessage);
        std::vector<zem::OwnedHandle> owned;
        for (size_t i = 0; i < got->handles; i++) owned.emplace_back(hs[i]);
        if (handle) *handle = owned.empty() ? zem::OwnedHandle() : std::move(owned[0]);
        auto m = win::Unmarshal(std::span<const uint8_t>(buf.data(), got->bytes));
        EXPECT_TRUE(m);
        return m ? *m : win::Message(win::Opened{"malformed"});
    }

    // Creates a window and returns its Created with the memory's size.
    std::pair<win::Created, int64_t> create(uint32_t w, uint32_t h) {
        send(win::Create{w, h, 0, "raw"});
        zem::OwnedHandle mem;
        auto m = next(&mem);
        struct stat st {};
        EXPECT_EQ(::fstat(int(mem.Get()), &st), 0);
        auto created = std::get<win::Created>(m);
        // The new window takes the focus (from this client's other window,
        // whose Focus comes first).
        while (next() != win::Message(win::Focus{created.Window, true})) {
        }
        return {created, st.st_size};
    }

    zem::OwnedHandle ch;
};

TEST(WindowServer, EveryCreateIsAnsweredInOrderWithExactlyItsMemory) {
    WindowServer server({.print = false});
    RawClient c(server);
    auto [a, aBytes] = c.create(100, 50);
    auto [b, bBytes] = c.create(7, 3);
    EXPECT_LT(a.Window, b.Window);
    EXPECT_EQ(aBytes, int64_t(a.Rows) * a.Stride * 4);
    EXPECT_EQ(bBytes, int64_t(b.Rows) * b.Stride * 4);
    EXPECT_EQ((std::array{b.Width, b.Height, b.Scale}), (std::array<uint32_t, 3>{7, 3, 100}));

    // Shrinking keeps the memory: same serial, no handle. Growing past it
    // brings new memory of exactly its size with a new serial.
    ASSERT_TRUE(server.ResizeWindow(a.Window, 80, 40));
    zem::OwnedHandle mem;
    EXPECT_EQ(c.next(&mem), win::Message(win::Configure{a.Window, 80, 40, 100, 50, 0, 100}));
    EXPECT_FALSE(mem);
    ASSERT_TRUE(server.ResizeWindow(a.Window, 120, 60));
    auto grown = std::get<win::Configure>(c.next(&mem));
    ASSERT_TRUE(mem);
    EXPECT_NE(grown.Serial, 0u);
    struct stat st {};
    ASSERT_EQ(::fstat(int(mem.Get()), &st), 0);
    EXPECT_EQ(st.st_size, int64_t(grown.Rows) * grown.Stride * 4);
    server.SetScale(150);
    EXPECT_EQ(c.next(), win::Message(win::Configure{a.Window, 120, 60, grown.Stride, grown.Rows, grown.Serial, 150}));
    EXPECT_EQ(c.next(), win::Message(win::Configure{b.Window, 7, 3, b.Stride, b.Rows, 0, 150}));
}

TEST(WindowServer, ABadClientCostsOnlyItself) {
    WindowServer server({.print = false});
    RawClient good(server);
    auto [gw, gBytes] = good.create(10, 10);
    auto presentGood = [&](uint64_t frames) {
        good.send(win::Present{gw.Window, 0, 0, 10, 10, 0});
        // Focus may come and go as the other client's windows do.
        win::Message m;
        do m = good.next();
        while (win::Kind(m) == win::KindFocus);
        EXPECT_EQ(win::Kind(m), win::KindFrameDone);
        EXPECT_TRUE(server.WaitFrames(gw.Window, frames, soon()));
    };
    presentGood(1);

    RawClient bad(server);
    auto [bw, bBytes] = bad.create(10, 10);
    EXPECT_EQ(good.next(), win::Message(win::Focus{gw.Window, false}));
    bad.sendBytes({1, 2});                                        // malformed
    bad.sendBytes(std::vector<uint8_t>(600, 1));                  // over 512 bytes
    bad.send(win::Present{gw.Window, 0, 0, 10, 10, 0});           // not its window
    bad.send(win::Present{999, 0, 0, 10, 10, 0});                 // no such window
    bad.send(win::Present{bw.Window, 0, 0, 10, 10, 77});          // no such buffer
    bad.send(win::FrameDone{bw.Window, 1});                       // an event, sent the wrong way
    bad.send(win::Present{bw.Window, -5000, 20000, 3, 3, 0});     // outside its buffer
    EXPECT_EQ(win::Kind(bad.next()), win::KindFrameDone);
    bad.send(win::Present{bw.Window, -5, -5, 1 << 30, 1 << 30, 0});  // clipped to the buffer
    EXPECT_EQ(win::Kind(bad.next()), win::KindFrameDone);
    presentGood(2);

    // A client that never reads: its events are dropped once its channel is
    // full; the compositor does not wait for it.
    ASSERT_TRUE(server.FocusWindow(bw.Window));
    for (int i = 0; i < 20000; i++) server.KeyEvent(4, i % 2);
    ASSERT_TRUE(server.FocusWindow(gw.Window));
    EXPECT_EQ(good.next(), win::Message(win::Focus{gw.Window, true}));
    presentGood(3);

    // A client that dies mid-frame: its window goes, the other stays.
    bad.send(win::Create{10, 10, 0, "half"});
    bad.ch.Reset();
    ASSERT_TRUE(server.WaitWindows(1, soon()));
    presentGood(4);
    auto left = server.Windows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, gw.Window);
}

TEST(WindowServer, AClientsWindowsTogetherCoverABoundedArea) {
    WindowServer server({.print = false, .clientPixels = 100 * 100});
    RawClient other(server);
    auto [ow, oBytes] = other.create(100, 100);  // a share of its own
    RawClient greedy(server);
    greedy.create(60, 100);
    greedy.send(win::Create{50, 100, 0, "one too many"});  // 11,000 pixels in all
    // The greedy client is cut off and its windows go; the other's stays.
    ASSERT_TRUE(server.WaitWindows(1, soon()));
    auto left = server.Windows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, ow.Window);
}

TEST(WindowServer, TheControlSocketRunsCommandsAndRefusesASecondCompositor) {
    WindowServer server({.print = false});
    auto path = (std::filesystem::temp_directory_path() / fmt::format("compositor-{}.sock", ::getpid())).string();
    auto control = ControlSocket::Listen(path, server);
    ASSERT_TRUE(control) << control.error().Message();
    RawClient c(server);
    auto [w, bytes] = c.create(30, 20);
    auto listed = Command(path, "windows");
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(*listed, fmt::format("{} \"raw\" client=raw at=40,40 size=30x20 frames=0 cursor=0 focused\n", w.Window));
    auto bad = Command(path, "resize 99 1 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "compositor: no such window");
    EXPECT_FALSE(Command(path, "fly away"));
    auto second = ControlSocket::Listen(path, server);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().Message().find("compositor answers at " + path), std::string::npos);
}

}  // namespace
}  // namespace host::compositor
