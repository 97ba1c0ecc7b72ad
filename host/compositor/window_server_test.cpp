// The compositor's window half: a real app process draws into a window and
// receives input; misbehaving clients scripted in the test cost only
// themselves.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>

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
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.Pix.data(), 0, nullptr));
    return out;
}

using testing::PatternApp;

TEST(WindowServer, AnAppsFrameInputAndGeometryOverRealProcesses) {
    WindowServer server({.Width = 640, .Height = 480, .Print = false});
    PatternApp app(server, 200, 120);
    // The first frame is drawn before the app reads its first event.
    std::set<std::string> first{app.Next(), app.Next()};
    EXPECT_EQ(first, (std::set<std::string>{"focus 1", "frame 200 120"}));
    auto windows = server.Windows();
    ASSERT_EQ(windows.size(), 1u);
    uint32_t id = windows[0].ID;
    ASSERT_TRUE(server.WaitFrames(id, 1, soon()));

    // The snapshots: the window's frame exactly, and the same pixels on the
    // screen where the window stands.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("compositor-test-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::string one = (dir / "window.png").string(), screen = (dir / "screen.png").string();
    ASSERT_TRUE(RunCommand(server, fmt::format("snapshot {} {}", one, id)));
    ASSERT_TRUE(RunCommand(server, fmt::format("snapshot {}", screen)));
    Image shot = readPNG(one);
    ASSERT_EQ((std::array{shot.Width, shot.Height}), (std::array{200, 120}));
    EXPECT_EQ(testing::PatternMismatch(shot, 0, 0, 200, 120), "");
    Image whole = readPNG(screen);
    ASSERT_EQ((std::array{whole.Width, whole.Height}), (std::array{640, 480}));
    EXPECT_EQ(testing::PatternMismatch(whole, windows[0].X, windows[0].Y, 200, 120), "");

    // A resize reaches the app as Configure and its next frame fills the
    // new size, smaller (same memory) or larger (new memory).
    for (auto [w, h] : {std::pair{150, 100}, std::pair{300, 150}}) {
        ASSERT_TRUE(RunCommand(server, fmt::format("resize {} {} {}", id, w, h)));
        EXPECT_EQ(app.Next(), fmt::format("configure {} {} 100", w, h));
        EXPECT_EQ(app.Next(), fmt::format("frame {} {}", w, h));
    }
    ASSERT_TRUE(server.WaitFrames(id, 3, soon()));
    Image resized = server.WindowImage(id).value();
    ASSERT_EQ((std::array{resized.Width, resized.Height}), (std::array{300, 150}));
    EXPECT_EQ(testing::PatternMismatch(resized, 0, 0, 300, 150), "");
    ASSERT_TRUE(RunCommand(server, "scale 200"));
    EXPECT_EQ(app.Next(), "configure 300 150 200");
    EXPECT_EQ(app.Next(), "frame 300 150");

    // Input: a click inside the window, the wheel, a key tapped.
    int x = windows[0].X + 10, y = windows[0].Y + 20;
    ASSERT_TRUE(RunCommand(server, fmt::format("click {} {}", x, y)));
    EXPECT_EQ(app.Next(), "pointer 10 20 0");
    EXPECT_EQ(app.Next(), "pointer 10 20 1");
    EXPECT_EQ(app.Next(), "pointer 10 20 0");
    ASSERT_TRUE(RunCommand(server, "wheel 0 -2"));
    EXPECT_EQ(app.Next(), "scroll 0 -240");
    ASSERT_TRUE(RunCommand(server, "key 4"));
    EXPECT_EQ(app.Next(), "key 4 1");
    EXPECT_EQ(app.Next(), "key 4 0");
    ASSERT_TRUE(RunCommand(server, "key 225 repeat"));
    EXPECT_EQ(app.Next(), "key 225 2");
    // A click outside every window reaches no app.
    ASSERT_TRUE(RunCommand(server, "click 630 470"));
    ASSERT_TRUE(RunCommand(server, fmt::format("close {}", id)));
    EXPECT_EQ(app.Next(), "focus 0");  // the click on the desktop took the focus
    EXPECT_EQ(app.Next(), "close");
    EXPECT_EQ(app.Process().Wait(10s).value(), 0);
    std::filesystem::remove_all(dir);
}

// A client scripted in the test: raw messages on its own channel.
struct RawClient {
    explicit RawClient(WindowServer& s) : Ch(s.NewClient("raw").value()) {}

    void send(const win::Message& m) { ASSERT_TRUE(zem::Write(Ch.Get(), win::Marshal(m))); }
    void SendBytes(std::vector<uint8_t> b) { ASSERT_TRUE(zem::Write(Ch.Get(), b)); }

    // The next event, with its handle (if any) kept open.
    win::Message Next(zem::OwnedHandle* handle = nullptr) {
        std::array<uint8_t, 1024> buf;
        std::array<zem::Handle, 4> hs{};
        auto got = zem::ReadMsgWait(Ch.Get(), buf, hs);
        EXPECT_TRUE(got);
        if (!got) return win::Opened{"gone"};
        EXPECT_LE(got->Bytes, win::maxMessage);
        std::vector<zem::OwnedHandle> owned;
        for (size_t i = 0; i < got->Handles; i++) owned.emplace_back(hs[i]);
        if (handle) *handle = owned.empty() ? zem::OwnedHandle() : std::move(owned[0]);
        auto m = win::Unmarshal(std::span<const uint8_t>(buf.data(), got->Bytes));
        EXPECT_TRUE(m);
        return m ? *m : win::Message(win::Opened{"malformed"});
    }

    // Creates a window and returns its Created with the memory's size; the
    // memory's handle goes to `memory` when asked for.
    std::pair<win::Created, int64_t> Create(uint32_t w, uint32_t h, zem::OwnedHandle* memory = nullptr) {
        send(win::Create{w, h, 0, "raw"});
        zem::OwnedHandle mem;
        auto m = Next(&mem);
        struct stat st {};
        EXPECT_EQ(::fstat(int(mem.Get()), &st), 0);
        auto created = std::get<win::Created>(m);
        // The new window takes the focus (from this client's other window,
        // whose Focus comes first).
        while (Next() != win::Message(win::Focus{created.Window, true})) {
        }
        if (memory) *memory = std::move(mem);
        return {created, st.st_size};
    }

    zem::OwnedHandle Ch;
};

TEST(WindowServer, EveryCreateIsAnsweredInOrderWithExactlyItsMemory) {
    WindowServer server({.Print = false});
    RawClient c(server);
    auto [a, aBytes] = c.Create(100, 50);
    auto [b, bBytes] = c.Create(7, 3);
    EXPECT_LT(a.Window, b.Window);
    EXPECT_EQ(aBytes, int64_t(a.Rows) * a.Stride * 4);
    EXPECT_EQ(bBytes, int64_t(b.Rows) * b.Stride * 4);
    EXPECT_EQ((std::array{b.Width, b.Height, b.Scale}), (std::array<uint32_t, 3>{7, 3, 100}));

    // Shrinking keeps the memory: same serial, no handle. Growing past it
    // brings new memory of exactly its size with a new serial.
    ASSERT_TRUE(server.ResizeWindow(a.Window, 80, 40));
    zem::OwnedHandle mem;
    EXPECT_EQ(c.Next(&mem), win::Message(win::Configure{a.Window, 80, 40, 100, 50, 0, 100}));
    EXPECT_FALSE(mem);
    ASSERT_TRUE(server.ResizeWindow(a.Window, 120, 60));
    auto grown = std::get<win::Configure>(c.Next(&mem));
    ASSERT_TRUE(mem);
    EXPECT_NE(grown.Serial, 0u);
    struct stat st {};
    ASSERT_EQ(::fstat(int(mem.Get()), &st), 0);
    EXPECT_EQ(st.st_size, int64_t(grown.Rows) * grown.Stride * 4);
    server.SetScale(150);
    EXPECT_EQ(c.Next(), win::Message(win::Configure{a.Window, 120, 60, grown.Stride, grown.Rows, grown.Serial, 150}));
    EXPECT_EQ(c.Next(), win::Message(win::Configure{b.Window, 7, 3, b.Stride, b.Rows, 0, 150}));
}

// The well-behaved client of the tests below: a 10 x 10 window whose every
// frame has pixels of its own, and which knows how many frames it presented.
struct GoodClient {
    explicit GoodClient(WindowServer& s) : Server(s), Raw(s) {
        zem::OwnedHandle mem;
        std::tie(W, Bytes) = Raw.Create(10, 10, &mem);
        Map = zem::Mapping::Map(mem.Get(), Bytes, true).value();
    }

    static uint32_t Pixel(uint64_t frame, size_t i) { return 0xff000000 | uint32_t(frame << 8) | uint32_t(i); }

    // Draws and presents its next frame, and checks the compositor shows
    // exactly that frame, and exactly as many frames as it presented.
    void Present() {
        Frames++;
        auto* pix = reinterpret_cast<uint32_t*>(Map.data());
        for (size_t y = 0; y < 10; y++)
            for (size_t x = 0; x < 10; x++) pix[y * W.Stride + x] = Pixel(Frames, y * 10 + x);
        Raw.send(win::Present{W.Window, 0, 0, 10, 10, 0});
        // Focus may come and go as the other client's windows do.
        win::Message m;
        do m = Raw.Next();
        while (win::Kind(m) == win::KindFocus);
        EXPECT_EQ(win::Kind(m), win::KindFrameDone);
        ASSERT_TRUE(Server.WaitFrames(W.Window, Frames, soon()));
        for (const WindowInfo& info : Server.Windows())
            if (info.ID == W.Window) EXPECT_EQ(info.Frames, Frames) << "frames someone else presented";
        Image shown = Server.WindowImage(W.Window).value();
        ASSERT_EQ(shown.Pix.size(), 100u);
        for (size_t i = 0; i < 100; i++)
            ASSERT_EQ(shown.Pix[i], Pixel(Frames, i)) << "pixel " << i << " of frame " << Frames;
    }

    WindowServer& Server;
    RawClient Raw;
    win::Created W;
    int64_t Bytes = 0;
    zem::Mapping Map;
    uint64_t Frames = 0;
};

// A client that breaks the protocol or its memory's rules in one way.
struct BadClient {
    explicit BadClient(WindowServer& s) : Raw(s) {
        std::tie(W, Bytes) = Raw.Create(10, 10, &Mem);
    }

    // Its next FrameDone, past the Focus events.
    win::Message FrameDone() {
        win::Message m;
        do m = Raw.Next();
        while (win::Kind(m) == win::KindFocus);
        return m;
    }

    RawClient Raw;
    win::Created W;
    int64_t Bytes = 0;
    zem::OwnedHandle Mem;  // its window's memory, as the app holds it
};

// The bad client writes its buffer from another process while the
// compositor copies frames out of it, as a second app sharing it could.
void presentWhileWritten(BadClient& bad) {
    auto map = zem::Mapping::Map(bad.Mem.Get(), bad.Bytes, true).value();
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        auto* p = reinterpret_cast<volatile uint32_t*>(map.data());
        for (uint32_t n = 0;; n++) p[n % 100] = n;
    }
    for (int i = 0; i < 50; i++) {
        bad.Raw.send(win::Present{bad.W.Window, 0, 0, 10, 10, 0});
        EXPECT_EQ(win::Kind(bad.FrameDone()), win::KindFrameDone);
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
}

TEST(WindowServer, ABadClientCostsOnlyItself) {
    enum class Then { Stays, Goes };
    struct Case {
        const char* What;
        std::function<void(BadClient&, uint32_t good)> Act;
        enum Then Then;
    };
    const Case cases[] = {
        {"malformed", [](BadClient& b, uint32_t) { b.Raw.SendBytes({1, 2}); }, Then::Stays},
        {"over 512 bytes", [](BadClient& b, uint32_t) { b.Raw.SendBytes(std::vector<uint8_t>(600, 1)); },
         Then::Stays},
        {"a present of the other's window",
         [](BadClient& b, uint32_t good) { b.Raw.send(win::Present{good, 0, 0, 10, 10, 0}); }, Then::Stays},
        {"no such window", [](BadClient& b, uint32_t) { b.Raw.send(win::Present{999, 0, 0, 10, 10, 0}); },
         Then::Stays},
        {"no such buffer", [](BadClient& b, uint32_t) { b.Raw.send(win::Present{b.W.Window, 0, 0, 10, 10, 77}); },
         Then::Stays},
        {"an event sent the wrong way", [](BadClient& b, uint32_t) { b.Raw.send(win::FrameDone{b.W.Window, 1}); },
         Then::Stays},
        {"outside its buffer",
         [](BadClient& b, uint32_t) {
             b.Raw.send(win::Present{b.W.Window, -5000, 20000, 3, 3, 0});
             EXPECT_EQ(win::Kind(b.FrameDone()), win::KindFrameDone);
         },
         Then::Stays},
        {"larger than its buffer",
         [](BadClient& b, uint32_t) {
             b.Raw.send(win::Present{b.W.Window, -5, -5, 1 << 30, 1 << 30, 0});
             EXPECT_EQ(win::Kind(b.FrameDone()), win::KindFrameDone);
         },
         Then::Stays},
        // Its memory shrunk or grown before the Present: the compositor's
        // copy must not touch pages that are gone.
        {"shrinks its memory", [](BadClient& b, uint32_t) { (void)::ftruncate(int(b.Mem.Get()), 0); }, Then::Stays},
        {"shrinks its memory by a page",
         [](BadClient& b, uint32_t) { (void)::ftruncate(int(b.Mem.Get()), b.Bytes > 4096 ? b.Bytes - 4096 : 1); },
         Then::Stays},
        {"grows its memory", [](BadClient& b, uint32_t) { (void)::ftruncate(int(b.Mem.Get()), 1 << 24); },
         Then::Stays},
        {"writes while the compositor copies", [](BadClient& b, uint32_t) { presentWhileWritten(b); }, Then::Stays},
        {"closes after a Create it never read",
         [](BadClient& b, uint32_t) {
             b.Raw.send(win::Create{10, 10, 0, "half"});
             b.Raw.Ch.Reset();
         },
         Then::Goes},
        {"dies between Present and FrameDone",
         [](BadClient& b, uint32_t) {
             b.Raw.send(win::Present{b.W.Window, 0, 0, 10, 10, 0});
             b.Raw.Ch.Reset();
         },
         Then::Goes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        WindowServer server({.Print = false});
        GoodClient good(server);
        good.Present();
        BadClient bad(server);
        c.Act(bad, good.W.Window);
        if (c.Then == Then::Stays) {
            // Its own frame still goes through, so everything it sent
            // before has been handled.
            bad.Raw.send(win::Present{bad.W.Window, 0, 0, 10, 10, 0});
            EXPECT_EQ(win::Kind(bad.FrameDone()), win::KindFrameDone);
            EXPECT_EQ(server.Windows().size(), 2u);
        } else {
            ASSERT_TRUE(server.WaitWindows(1, soon()));
            EXPECT_EQ(server.Windows().at(0).ID, good.W.Window);
        }
        good.Present();
        good.Present();
    }
}

TEST(WindowServer, AClientThatNeverReadsIsNotWaitedFor) {
    WindowServer server({.Print = false});
    GoodClient good(server);
    good.Present();
    BadClient bad(server);
    // Its events are dropped once its channel is full; the compositor does
    // not wait for it.
    ASSERT_TRUE(server.FocusWindow(bad.W.Window));
    for (int i = 0; i < 20000; i++) server.KeyEvent(4, i % 2);
    ASSERT_TRUE(server.FocusWindow(good.W.Window));
    good.Present();
}

TEST(WindowServer, AClientsWindowsTogetherCoverABoundedArea) {
    WindowServer server({.Print = false, .ClientPixels = 100 * 100});
    RawClient other(server);
    auto [ow, oBytes] = other.Create(100, 100);  // a share of its own
    RawClient greedy(server);
    greedy.Create(60, 100);
    greedy.send(win::Create{50, 100, 0, "one too many"});  // 11,000 pixels in all
    // The greedy client is cut off and its windows go; the other's stays.
    ASSERT_TRUE(server.WaitWindows(1, soon()));
    auto left = server.Windows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ID, ow.Window);
}

TEST(WindowServer, TheControlSocketRunsCommandsAndRefusesASecondCompositor) {
    WindowServer server({.Print = false});
    auto path = (std::filesystem::temp_directory_path() / fmt::format("compositor-{}.sock", ::getpid())).string();
    auto control = ControlSocket::Listen(path, server);
    ASSERT_TRUE(control) << control.error().Message();
    RawClient c(server);
    auto [w, bytes] = c.Create(30, 20);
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
