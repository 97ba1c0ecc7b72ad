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
    // Held by Ask on the store's task and by the test's own task wherever the two may overlap, as
    // when Hold or Failing changes around a running request.
    std::mutex Mu;
    std::condition_variable Cv;
    std::vector<apps::Request> Asked;
    std::map<std::string, apps::Reply> Replies;
    bool Hold = false;
    bool Failing = false;

    platform::Result<apps::Reply> Ask(const apps::Request& r) {
        std::unique_lock lock(Mu);
        // Recorded before the wait, so Ops() already lists a request that is still being held.
        Asked.push_back(r);
        // Waiting gives up Mu, which lets a test set Failing while the request is held. Failing is
        // read only after the wait, so the held request itself then fails.
        Cv.wait(lock, [&] { return !Hold; });
        if (Failing) return platform::Fail(platform::Error::New("zem: peer closed"));
        auto it = Replies.find(r.Op);
        apps::Reply reply = it != Replies.end() ? it->second : apps::Reply{};
        // An entry that sets only Error still comes back with someApps, and with the "release"
        // stream below, so a refused action doesn't empty the list. The two system requests get
        // neither and answer just what the table holds.
        if (r.Op != apps::OpSystem && r.Op != apps::opSystemUpdate && reply.Apps.empty()) reply.Apps = someApps;
        if (reply.Stream.empty() && r.Op != apps::OpSystem && r.Op != apps::opSystemUpdate) reply.Stream = "release";
        return reply;
    }
    void Release() {
        std::lock_guard lock(Mu);
        Hold = false;
        Cv.notify_all();
    }
    std::vector<std::string> Ops() {
        std::lock_guard lock(Mu);
        std::vector<std::string> out;
        // A request with a name reads "install clock", one without just "list". A stream change
        // carries the stream as its name, giving "stream development".
        for (const auto& r : Asked) out.push_back(r.Name.empty() ? r.Op : r.Op + " " + r.Name);
        return out;
    }
};

// systemWith(3, 4) is a system running "Zem 3" that is offered "Zem 4" at 40 MB. With no latest,
// Latest and Size keep their defaults and nothing is offered.
apps::System systemWith(int64_t running, std::optional<int64_t> latest) {
    apps::System s{.Installed = true, .Running = {running, "Zem " + std::to_string(running), "good"}, .Channel = "release"};
    if (latest) {
        s.Latest = files::SystemImage{*latest, "Zem " + std::to_string(*latest), ""};
        s.Size = 40000000;
    }
    return s;
}

struct StoreTest : ::testing::Test {
    FakeService Service;
    std::unique_ptr<store::Store> Store;
    std::unique_ptr<ui::Root> Root;
    ui::testing::Canvas Canvas{720, 900};

    // Replies the first two requests need must be in the table before this call, because the store
    // asks as soon as it is made.
    void start() {
        Store = std::make_unique<store::Store>([this](const apps::Request& r) { return Service.Ask(r); });
        Root = ui::NewRoot(ui::testing::Theme(), Store->Content());
        // Two replies: the list's and the system status's.
        ASSERT_TRUE(Store->WaitIdle(2, platform::After(10s)));
        // ButtonOf looks in the last frame's widgets, so without a frame there would be nothing to
        // press.
        Frame();
    }
    void TearDown() override {
        // Ending the store waits for the request in progress. If a test stops early while Hold is
        // set, that request would never return and Store.reset() would hang, so the release comes
        // first.
        Service.Release();
        Store.reset();
    }
    void Frame() { Root->Draw(Canvas.S); }
    // The frame kept as store-NAME.png for people to look at.
    void Keep(const std::string& name) {
        ASSERT_TRUE(glide::WritePNG(Canvas.S, std::string(ZEM_STORE_DIR) + "/store-" + name + ".png"));
    }
    // Clicks the middle of the button where the last frame placed it, so call Frame() first if the
    // layout has changed. A missing button ends only this helper; the test goes on with its
    // failure recorded.
    void Press(std::string_view where, std::string_view label) {
        auto b = Store->ButtonOf(where, label);
        ASSERT_TRUE(b) << "no " << label << " for " << where;
        glide::Rect r = b->Bounds();
        Root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 1, 0);
        Root->Pointer((r.X0 + r.X1) / 2, (r.Y0 + r.Y1) / 2, 0, 1);
    }
    // Whether the error colour shows in the rows from y0 to y1.
    bool ErrorShownBetween(std::ptrdiff_t y0, std::ptrdiff_t y1) {
        // The range is half-open and cut to the canvas's 900 rows; an empty range finds nothing.
        // The colour must match exactly, so edge pixels blended with the background don't count.
        for (std::ptrdiff_t y = std::max<std::ptrdiff_t>(y0, 0); y < std::min<std::ptrdiff_t>(y1, 900); y++)
            for (std::ptrdiff_t x = 0; x < 720; x++)
                if (Canvas.S.At(x, y) == glide::Colour(0xffff6b6b)) return true;
        return false;
    }
};

// Units are powers of 1000, with one decimal below 10 and none from there on: 12345 is "12 KB",
// and 64 << 20, or 67108864, is "67 MB". A value that would round up to 1000 moves to the next
// unit: 999950000 is "1.0 GB", not "1000 MB".
TEST(FormatSize, Units) {
    struct Case {
        int64_t Bytes;
        std::string Text;
    } cases[] = {{0, "0 bytes"},       {999, "999 bytes"},    {1000, "1.0 KB"},     {12345, "12 KB"},
                 {2400000, "2.4 MB"}, {999950000, "1.0 GB"}, {64 << 20, "67 MB"}, {int64_t(3) << 40, "3.3 TB"}};
    for (const auto& c : cases) EXPECT_EQ(FormatSize(c.Bytes), c.Text) << c.Bytes;
}

TEST_F(StoreTest, EachAppShowsTheActionsItsStateAllows) {
    Service.Replies[std::string(apps::OpSystem)] = {.System = systemWith(3, std::nullopt)};
    start();
    // The list is asked for first, and the order is fixed because requests go out one at a time.
    EXPECT_EQ(Service.Ops(), (std::vector<std::string>{"list", "system"}));
    struct Case {
        std::string App;
        std::vector<std::string> Buttons;
    } cases[] = {
        {"clock", {"Install"}},           // offered only
        {"notes", {"Update", "Remove"}},  // installed, a newer version offered
        {"web", {"Remove"}},              // installed with the system, nothing newer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.App);
        // Every label is tried for every app, so a button that shouldn't be there fails the test
        // just as a missing one does.
        for (std::string label : {"Install", "Update", "Remove"}) {
            bool want = std::find(c.Buttons.begin(), c.Buttons.end(), label) != c.Buttons.end();
            EXPECT_EQ(Store->ButtonOf(c.App, label) != nullptr, want) << label;
        }
    }
    EXPECT_EQ(Store->ButtonOf(atSystem, "Update the system"), nullptr) << "nothing newer offered";
    EXPECT_FALSE(Root->Animating()) << "idle: nothing runs";
}

TEST_F(StoreTest, ActionsAskTheServiceAndItsErrorsShowUnderTheAppThatWasActedOn) {
    start();
    // Set without taking Mu: start() has waited until nothing runs, so no Ask is reading the
    // table.
    Service.Replies[std::string(apps::opInstall)] = {.Error = "update: the package doesn't match its digest"};
    Press("clock", "Install");
    ASSERT_TRUE(Store->WaitIdle(3, platform::After(10s)));
    // The error line moves the rows below it, so both the pixels and the buttons' bounds have to
    // come from a frame drawn after the reply.
    Frame();
    Keep("install-refused");
    EXPECT_EQ(Service.Ops().back(), "install clock");
    EXPECT_EQ(Store->Seen().Errors, (std::map<std::string, std::string>{
                                        {"clock", "update: the package doesn't match its digest"}}));
    // Drawn below the clock's buttons, before the next app's title.
    glide::Rect clock = Store->ButtonOf("clock", "Install")->Bounds();
    glide::Rect notes = Store->ButtonOf("notes", "Update")->Bounds();
    // The next app's title stands above its buttons, so the search ends 40 rows short of them.
    EXPECT_TRUE(ErrorShownBetween(clock.Y1, notes.Y0 - 40));
    EXPECT_FALSE(ErrorShownBetween(0, clock.Y0)) << "nowhere else";
    EXPECT_FALSE(ErrorShownBetween(notes.Y0 - 30, 900)) << "nowhere else";

    // The next action that goes through clears it; each action its request.
    Service.Replies.clear();
    // All five presses use the buttons of the one frame already drawn; their requests queue up
    // behind each other.
    Press("clock", "Install");
    Press("notes", "Update");
    Press("notes", "Remove");
    Press(atStore, "Check");
    Press(atStore, "Use development");
    // Three replies came before, and the five presses add six: the stream change is followed by a
    // second "system" request.
    ASSERT_TRUE(Store->WaitIdle(9, platform::After(10s)));
    // "Update" sends the same request as "Install", hence "install notes".
    EXPECT_EQ(Service.Ops(), (std::vector<std::string>{"list", "system", "install clock", "install clock",
                                                       "install notes", "remove notes", "check",
                                                       "stream development", "system"}));
    EXPECT_TRUE(Store->Seen().Errors.empty());
}

TEST_F(StoreTest, TheSystemUpdateAndItsErrorUnderTheSystem) {
    Service.Replies[std::string(apps::OpSystem)] = {.System = systemWith(3, 4)};
    start();
    // The refusal repeats the status with version 4 still offered, since the service fills in
    // nothing for system requests and the button is looked up again below.
    Service.Replies[std::string(apps::opSystemUpdate)] = {.Error = "the system partition is full",
                                                          .System = systemWith(3, 4)};
    Press(atSystem, "Update the system");
    ASSERT_TRUE(Store->WaitIdle(3, platform::After(10s)));
    Frame();
    Keep("system-update-refused");
    EXPECT_EQ(Service.Ops().back(), "system-update");
    EXPECT_EQ(Store->Seen().Errors.at(std::string(atSystem)), "the system partition is full");
    // Looked up after the new frame, so the rows searched match where the button is now.
    glide::Rect b = Store->ButtonOf(atSystem, "Update the system")->Bounds();
    EXPECT_TRUE(ErrorShownBetween(b.Y1, b.Y1 + 40));
    EXPECT_FALSE(ErrorShownBetween(0, b.Y0));
}

TEST_F(StoreTest, ARunningRequestShowsAProgressBarAndTheServiceGoneIsSaid) {
    start();
    {
        // No request runs yet, but the one pressed next reads Hold on the store's task.
        std::lock_guard lock(Service.Mu);
        Service.Hold = true;
    }
    // Returns at once although the service is holding, because the request waits on the store's
    // task and not on this one.
    Press("clock", "Install");
    // The store's task has taken the request: its state shows in the frame.
    for (auto deadline = platform::After(10s); Store->Seen().Busy.empty() && platform::MonoNow() < deadline;)
        ui::Wake().PopUntil(deadline);
    // The text names the app by its title, "Clock", while the request and the error's place use
    // its name, "clock".
    EXPECT_EQ(Store->Seen().Busy, "Installing Clock");
    Frame();
    EXPECT_TRUE(Root->Animating()) << "the bar runs while the request does";
    Keep("installing");
    {
        // Failing is set before the release; the other way round, the held request could get
        // through and succeed.
        std::lock_guard lock(Service.Mu);
        Service.Failing = true;
    }
    Service.Release();
    // A request the service fails to answer counts as a reply too, so the total still reaches
    // three.
    ASSERT_TRUE(Store->WaitIdle(3, platform::After(10s)));
    Frame();
    EXPECT_FALSE(Root->Animating()) << "and stops with it";
    EXPECT_EQ(Store->Seen().Errors.at("clock"), "The application service did not answer: zem: peer closed");
}

}  // namespace
}  // namespace store
