// The store against a service of the test's own: what it asks, what it
// shows for each kind of app, where the service's errors appear, and the
// progress bar while a request runs.
#include "cmd/store/store.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "glide/png.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"

namespace store {
namespace {

using namespace std::chrono_literals;

// Installed and offered: each kind of row.
const std::vector<apps::App> someApps = {
    {.Name = "clock", .Title = "Clock", .Summary = "Tells the time.", .Latest = "1.0", .LatestVersion = 1, .Size = 2400000},
    {.Name = "notes", .Title = "Notes", .Installed = "1.0", .InstalledVersion = 1, .Latest = "1.1",
     .LatestVersion = 2, .Size = 5000},
    {.Name = "web", .Title = "Web", .Installed = "image", .InstalledVersion = 1, .Bundled = true},
};

// The service: answers from a table by op (the request's app list when
// none), records what it was asked, and may hold a request until released.
struct FakeService {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<apps::Request> asked;
    std::map<std::string, apps::Reply> replies;
    bool hold = false;
    bool failing = false;

    platform::Result<apps::Reply> ask(const apps::Request& r) {
        std::unique_lock lock(mu);
        asked.push_back(r);
        cv.wait(lock, [&] { return !hold; });
        if (failing) return platform::Fail(platform::Error::New("zem: peer closed"));
        auto it = replies.find(r.Op);
        apps::Reply reply = it != replies.end() ? it->second : apps::Reply{};
        if (r.Op != apps::OpSystem && r.Op != apps::OpSystemUpdate && reply.Apps.empty()) reply.Apps = someApps;
        if (reply.Stream.empty() && r.Op != apps::OpSystem && r.Op != apps::OpSystemUpdate) reply.Stream = "release";
        return reply;
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
    std::vector<std::string> ops() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& r : asked) out.push_back(r.Name.empty() ? r.Op : r.Op + " " + r.Name);
        return out;
    }
};

apps::System systemWith(int64_t running, std::optional<int64_t> latest) {
    apps::System s{.Installed = true, .Running = {running, "Zem " + std::to_string(running), "good"}, .Channel = "release"};
    if (latest) {
        s.Latest = files::SystemImage{*latest, "Zem " + std::to_string(*latest), ""};
        s.Size = 40000000;
    }
    return s;
}

struct StoreTest : ::testing::Test {
    FakeService service;
    std::unique_ptr<Store> store;
    std::unique_ptr<ui::Root> root;
    ui::testing::Canvas canvas{720, 900};

    void start() {
        store = std::make_unique<Store>([this](const apps::Request& r) { return service.ask(r); });
        root = ui::NewRoot(ui::testing::theme(), store->Content());
        ASSERT_TRUE(store->WaitIdle(2, platform::After(10s)));
        frame();
    }
    void TearDown() override {
        service.release();
        store.reset();
    }
    void frame() { root->Draw(canvas.s); }
    // The frame kept as store-NAME.png for people to look at.
    void keep(const std::string& name) {
        ASSERT_TRUE(glide::WritePNG(canvas.s, std::string(ZEM_STORE_DIR) + "/store-" + name + ".png"));
    }
    void press(std::string_view where, std::string_view label) {
        auto b = store->ButtonOf(where, label);
        ASSERT_TRUE(b) << "no " << label << " for " << where;
        glide::Rect r = b->Bounds();
        root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 1, 0);
        root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 0, 1);
    }
    // Whether the error colour shows in the rows from y0 to y1.
    bool errorShownBetween(std::ptrdiff_t y0, std::ptrdiff_t y1) {
        for (std::ptrdiff_t y = std::max<std::ptrdiff_t>(y0, 0); y < std::min<std::ptrdiff_t>(y1, 900); y++)
            for (std::ptrdiff_t x = 0; x < 720; x++)
                if (canvas.s.At(x, y) == glide::Colour(0xffff6b6b)) return true;
        return false;
    }
};

TEST(FormatSize, Units) {
    struct Case {
        int64_t bytes;
        std::string text;
    } cases[] = {{0, "0 bytes"},       {999, "999 bytes"},    {1000, "1.0 KB"},     {12345, "12 KB"},
                 {2400000, "2.4 MB"}, {999950000, "1.0 GB"}, {64 << 20, "67 MB"}, {int64_t(3) << 40, "3.3 TB"}};
    for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST_F(StoreTest, EachAppShowsTheActionsItsStateAllows) {
    service.replies[std::string(apps::OpSystem)] = {.System = systemWith(3, std::nullopt)};
    start();
    EXPECT_EQ(service.ops(), (std::vector<std::string>{"list", "system"}));
    struct Case {
        std::string app;
        std::vector<std::string> buttons;
    } cases[] = {
        {"clock", {"Install"}},           // offered only
        {"notes", {"Update", "Remove"}},  // installed, a newer version offered
        {"web", {"Remove"}},              // installed with the system, nothing newer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        for (std::string label : {"Install", "Update", "Remove"}) {
            bool want = std::find(c.buttons.begin(), c.buttons.end(), label) != c.buttons.end();
            EXPECT_EQ(store->ButtonOf(c.app, label) != nullptr, want) << label;
        }
    }
    EXPECT_EQ(store->ButtonOf(AtSystem, "Update the system"), nullptr) << "nothing newer offered";
    EXPECT_FALSE(root->Animating()) << "idle: nothing runs";
}

TEST_F(StoreTest, ActionsAskTheServiceAndItsErrorsShowUnderTheAppThatWasActedOn) {
    start();
    service.replies[std::string(apps::OpInstall)] = {.Error = "update: the package doesn't match its digest"};
    press("clock", "Install");
    ASSERT_TRUE(store->WaitIdle(3, platform::After(10s)));
    frame();
    keep("install-refused");
    EXPECT_EQ(service.ops().back(), "install clock");
    EXPECT_EQ(store->Seen().Errors, (std::map<std::string, std::string>{
                                        {"clock", "update: the package doesn't match its digest"}}));
    // Drawn below the clock's buttons, before the next app's title.
    glide::Rect clock = store->ButtonOf("clock", "Install")->Bounds();
    glide::Rect notes = store->ButtonOf("notes", "Update")->Bounds();
    EXPECT_TRUE(errorShownBetween(clock.Y1, notes.Y0 - 40));
    EXPECT_FALSE(errorShownBetween(0, clock.Y0)) << "nowhere else";
    EXPECT_FALSE(errorShownBetween(notes.Y0 - 30, 900)) << "nowhere else";

    // The next action that goes through clears it; each action its request.
    service.replies.clear();
    press("clock", "Install");
    press("notes", "Update");
    press("notes", "Remove");
    press(AtStore, "Check");
    press(AtStore, "Use development");
    ASSERT_TRUE(store->WaitIdle(9, platform::After(10s)));
    EXPECT_EQ(service.ops(), (std::vector<std::string>{"list", "system", "install clock", "install clock",
                                                       "install notes", "remove notes", "check",
                                                       "stream development", "system"}));
    EXPECT_TRUE(store->Seen().Errors.empty());
}

TEST_F(StoreTest, TheSystemUpdateAndItsErrorUnderTheSystem) {
    service.replies[std::string(apps::OpSystem)] = {.System = systemWith(3, 4)};
    start();
    service.replies[std::string(apps::OpSystemUpdate)] = {.Error = "the system partition is full",
                                                          .System = systemWith(3, 4)};
    press(AtSystem, "Update the system");
    ASSERT_TRUE(store->WaitIdle(3, platform::After(10s)));
    frame();
    keep("system-update-refused");
    EXPECT_EQ(service.ops().back(), "system-update");
    EXPECT_EQ(store->Seen().Errors.at(std::string(AtSystem)), "the system partition is full");
    glide::Rect b = store->ButtonOf(AtSystem, "Update the system")->Bounds();
    EXPECT_TRUE(errorShownBetween(b.Y1, b.Y1 + 40));
    EXPECT_FALSE(errorShownBetween(0, b.Y0));
}

TEST_F(StoreTest, ARunningRequestShowsAProgressBarAndTheServiceGoneIsSaid) {
    start();
    {
        std::lock_guard lock(service.mu);
        service.hold = true;
    }
    press("clock", "Install");
    // The store's task has taken the request: its state shows in the frame.
    for (auto deadline = platform::After(10s); store->Seen().Busy.empty() && platform::MonoNow() < deadline;)
        ui::Wake().PopUntil(deadline);
    EXPECT_EQ(store->Seen().Busy, "Installing Clock");
    frame();
    EXPECT_TRUE(root->Animating()) << "the bar runs while the request does";
    keep("installing");
    {
        std::lock_guard lock(service.mu);
        service.failing = true;
    }
    service.release();
    ASSERT_TRUE(store->WaitIdle(3, platform::After(10s)));
    frame();
    EXPECT_FALSE(root->Animating()) << "and stops with it";
    EXPECT_EQ(store->Seen().Errors.at("clock"), "The application service did not answer: zem: peer closed");
}

}  // namespace
}  // namespace store
