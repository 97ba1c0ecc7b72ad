// The store and the launcher in zem up's real window on a virtual X display,
// used with xdotool's mouse as a person uses them, against a repository made
// with zem repo on this machine: an app published there is installed from the store, shows
// in the launcher and starts from it, is updated after a new publish and
// removed; a store action against a server that lies shows the service's
// error in the store's window and installs nothing. Where the controls stand,
// and what the windows must show, comes from the same launcher and store run
// here against the same system.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/store/store.h"
#include "glide/png.h"
#include "glide/ui/root.h"
#include "glide/ui/test_support.h"
#include "host/compositor/control.h"
#include "host/compositor/testing/xvfb.h"
#include "host/launcher/launcher.h"
#include "host/up/system.h"
#include "host/up/testing/windows.h"
#include "host/wire/nic_spec.h"
#include "sdk/zem/channel.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/testing/hostile_repo.h"
#include "tests/interop/piped_process.h"

// Under AddressSanitizer: SDL starts D-Bus and leaves its library's
// process-wide state for the process's end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::compositor::Image;
using host::compositor::WindowInfo;
using Kind = Misbehaviour::Act;

constexpr ui::Size launcherSize{760, 520}, storeSize{720, 600};
constexpr std::string_view storeManifest = R"({"name":"store","title":"Store","permissions":["apps"]})";

// A widget tree drawn here as a window of `size` draws it.
struct Replica {
    std::unique_ptr<ui::Root> Root;
    ui::testing::Canvas Canvas;
    Replica(ui::WidgetPtr content, ui::Size size, std::optional<glide::Colour> accent = std::nullopt)
        : Root(ui::NewRoot(ui::testing::Theme(), std::move(content))), Canvas(size.W, size.H) {
        if (accent) Root->Theme().SetAccent(*accent);
    }
    void Draw() { Root->Draw(Canvas.S); }
    bool Shows(const Image& img) const { return img.Pix == Canvas.Px; }
};

class StoreOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = host::compositor::testing::Xvfb::Start(1280, 900);
        if (!started) GTEST_SKIP() << "no virtual display here: " << started.error().Message();
        x_ = std::move(*started);
        ASSERT_EQ(setenv("DISPLAY", x_->Display().c_str(), 1), 0);
        std::string tmpl = (fs::temp_directory_path() / "zem-store-XXXXXX").string();
        scratch_ = ::mkdtemp(tmpl.data());
        repo_ = scratch_ / "repo";
        zemRepo({"keygen", repo_.string()});
        zemRepo({"init", repo_.string()});
        publish("notes", "1");
        hostile_ = HostileRepo::Start(repo_, scratch_).value();
        auto booted = host::up::System::Boot({.Nics = {host::wire::ParseNicSpec("slirp").value()},
                                              .Root = (scratch_ / "var").string(),
                                              .FilesAnswer = "deny",
                                              .NetworkAnswer = "allow",
                                              .PrintStatus = false,
                                              .AttachPath = (scratch_ / "up.sock").string(),
                                              .NetworkProgram = ZEM_NETWORK_PROGRAM,
                                              .FilesProgram = ZEM_FILES_PROGRAM,
                                              .Display = true,
                                              .Image = ZEM_IMAGE_DIR,
                                              .AppsProgram = ZEM_APPS_PROGRAM,
                                              .Repository = repo_.string(),
                                              .RepositoryURL = hostile_->GuestURL(),
                                              .LauncherProgram = ZEM_LAUNCHER_PROGRAM,
                                              .AppLine = lines_.Sink()});
        ASSERT_TRUE(booted) << booted.error().Message();
        system_ = std::move(*booted);
        launcherWindow_ = windowOf("launcher").value();
        // The store here speaks to the same service on a channel of its own.
        channel_ = system_->AppsClient(storeManifest).value();
        const zem::Channel ch = channel_.Get();
        store_ = std::make_unique<store::Store>([ch, buf = std::make_shared<std::vector<uint8_t>>(1 << 20)](
                                                    const apps::Request& r) -> platform::Result<apps::Reply> {
            TRY(zem::WriteMsgWait(ch, apps::Marshal(r), {}));
            zem::Received got = TRY(zem::ReadMsgWait(ch, *buf, {}));
            return platform::json::Unmarshal<apps::Reply>(std::string_view(reinterpret_cast<char*>(buf->data()), got.Bytes));
        });
        storeReplica_.emplace(store_->Content(), storeSize, store::Accent);
        launcherReplica_.emplace(launcher_.Content(), launcherSize);
    }
    void TearDown() override {
        if (channel_) ::shutdown(static_cast<int>(channel_.Get()), SHUT_RDWR);
        store_.reset();
        system_.reset();
        hostile_.reset();
        if (!scratch_.empty()) fs::remove_all(scratch_);
    }

    void publish(const std::string& name, const std::string& version) {
        const fs::path folder = scratch_ / "src" / fmt::format("{}-{}", name, version);
        WriteHostFile(folder / name, ReadHostFile(ZEM_TEST_APP) + "\nversion " + version + "\n");
        WriteHostFile(folder / "manifest.json", ManifestOf(name, "Notes"));
        zemRepo({"add", repo_.string(), folder.string()});
        zemRepo({"publish", repo_.string()});
    }
    // `zem repo ARGS...`, as the app's developer runs it.
    void zemRepo(std::vector<std::string> args) {
        args.insert(args.begin(), ZEM_REPO_TOOL);
        auto p = interop::PipedProcess::Start(args).value();
        auto status = p->Finish(interop::In(120s));
        ASSERT_TRUE(status && *status == 0) << fmt::format("zem repo {}: {}", fmt::join(args, " "), p->Err());
    }

    host::compositor::WindowServer& server() { return system_->Compositor(); }
    std::optional<WindowInfo> windowOf(const std::string& client) {
        return host::up::testing::WindowOf(server(), client, platform::After(30s));
    }
    // Waits for a frame of window `w` that `shows` accepts; on failure the
    // window and what it should have shown are kept as PNGs.
    bool waitFor(const WindowInfo& w, const std::function<bool(const Image&)>& shows, Replica* replica,
                 const std::string& name) {
        if (host::up::testing::WaitForFrame(server(), w.ID, shows, platform::After(60s))) return true;
        Image img = server().WindowImage(w.ID).value();
        (void)host::compositor::WriteImage(img, std::string(ZEM_STORE_TEST_DIR) + "/store-" + name + "-shown.png");
        if (!replica) return false;
        (void)glide::WritePNG(replica->Canvas.S, std::string(ZEM_STORE_TEST_DIR) + "/store-" + name + "-wanted.png");
        for (size_t i = 0; i < std::min(img.Pix.size(), replica->Canvas.Px.size()); i++)
            if (img.Pix[i] != replica->Canvas.Px[i]) {
                ADD_FAILURE() << fmt::format("{}: first difference at ({}, {}): {:08x} instead of {:08x}", name,
                                             i % size_t(img.Width), i / size_t(img.Width), img.Pix[i],
                                             replica->Canvas.Px[i]);
                break;
            }
        return false;
    }
    // The launcher's window shows the registry zem up holds now, laid out
    // as the launcher here lays it out, with the apps named.
    bool launcherShows(const std::vector<std::string>& names, const std::string& name) {
        return waitFor(launcherWindow_, [&](const Image& img) {
            auto registry = system_->Apps()->Registry(platform::After(1s));
            if (!registry || !launcher_.Registry(platform::json::Marshal(*registry))) return false;
            launcherReplica_->Draw();
            std::vector<std::string> shown;
            for (const auto& [n, tile] : launcher_.Tiles()) shown.push_back(n);
            return shown == names && launcherReplica_->Shows(img);
        }, &*launcherReplica_, name);
    }
    // The store's window shows what the store here shows after the same
    // requests (its own "check" brings its list up to date first).
    bool storeShows(const std::string& name) {
        store_->Check();
        EXPECT_TRUE(store_->WaitIdle(replies_ += 1, platform::After(60s)));
        storeReplica_->Draw();
        return waitFor(storeWindow_, [&](const Image& img) { return storeReplica_->Shows(img); }, &*storeReplica_, name);
    }
    // A click in the middle of r in window w, then the pointer out of the
    // way: near the top of the window, beside the title, where nothing
    // lights up under it (at the right edge the scroll bar would).
    void click(const WindowInfo& w, glide::Rect r) {
        xdotool(fmt::format("mousemove {} {} click 1", w.X + (r.X0 + r.X1) / 2, w.Y + (r.Y0 + r.Y1) / 2));
        xdotool(fmt::format("mousemove {} {}", w.X + 300, w.Y + 12));
    }
    void clickStore(std::string_view where, std::string_view label) {
        auto b = store_->ButtonOf(where, label);
        ASSERT_TRUE(b) << "the store has no " << label << " for " << where;
        click(storeWindow_, b->Bounds());
    }
    std::shared_ptr<ui::TileW> tile(std::string_view name) {
        for (const auto& [n, t] : launcher_.Tiles())
            if (n == name) return t;
        return nullptr;
    }
    void xdotool(const std::string& args) {
        auto done = x_->Xdotool(args);
        ASSERT_TRUE(done) << done.error().Message();
    }
    std::optional<apps::App> seen(const std::string& app) {
        for (const auto& a : store_->Seen().Apps)
            if (a.Name == app) return a;
        return std::nullopt;
    }

    std::unique_ptr<host::compositor::testing::Xvfb> x_;
    fs::path scratch_;
    fs::path repo_;  // made with zem repo
    std::unique_ptr<HostileRepo> hostile_;
    std::unique_ptr<host::up::System> system_;
    zem::OwnedHandle channel_;
    std::unique_ptr<store::Store> store_;
    size_t replies_ = 2;  // the store's first list and system
    launcher::Launcher launcher_{[](const launcher::LaunchRequest&) { return platform::Ok(); }};
    std::optional<Replica> launcherReplica_, storeReplica_;
    WindowInfo launcherWindow_, storeWindow_;
    host::up::testing::AppLines lines_;
};

TEST_F(StoreOnDisplay, InstallLaunchUpdateAndRemoveAnAppAndAHostileServersErrorInTheWindow) {
    ASSERT_TRUE(launcherShows({"gallery", "store", "web"}, "0-launcher"));
    // The store, opened from the launcher.
    click(launcherWindow_, tile("store")->Bounds());
    launcher_.Launch("store");  // as the launcher there did: its line below the field
    storeWindow_ = windowOf("store").value();
    ASSERT_EQ(storeWindow_.Width, uint32_t(storeSize.W));
    ASSERT_TRUE(store_->WaitIdle(2, platform::After(30s)));
    storeReplica_->Draw();
    ASSERT_TRUE(waitFor(storeWindow_, [&](const Image& img) { return storeReplica_->Shows(img); }, &*storeReplica_,
                        "1-opened"));

    // Check: the repository's app is offered, with its version and size.
    clickStore(store::atStore, "Check");
    ASSERT_TRUE(storeShows("2-checked"));
    ASSERT_TRUE(seen("notes"));
    EXPECT_EQ(seen("notes")->Latest, "1");
    EXPECT_GT(seen("notes")->Size, 0);

    // Install: it shows in the launcher, and starts from there.
    clickStore("notes", "Install");
    ASSERT_TRUE(launcherShows({"gallery", "notes", "store", "web"}, "3-installed"));
    ASSERT_TRUE(storeShows("3-installed"));
    EXPECT_EQ(seen("notes")->InstalledVersion, 1);
    // The launcher lies under the store: a click on its title row, which
    // the store leaves uncovered, brings it forward.
    click(launcherWindow_, glide::XYWH(300, 8, 1, 1));
    click(launcherWindow_, tile("notes")->Bounds());
    launcher_.Launch("notes");
    EXPECT_TRUE(lines_.Wait([](const std::string& l) { return l == "notes: started"; }, platform::After(30s)))
        << "the launcher's click started no app";
    for (const auto& app : system_->RunningApps())
        if (app.Name == "notes") ::kill(app.Pid, SIGTERM);  // windowless: it would run on

    // Back to the store, by a click on its part below the launcher, clear
    // of its controls.
    click(storeWindow_, glide::XYWH(650, int(storeSize.H) - 10, 1, 1));

    // A new version published: Check offers it, Update installs it.
    publish("notes", "2");
    clickStore(store::atStore, "Check");
    ASSERT_TRUE(storeShows("4-offered"));
    ASSERT_TRUE(seen("notes")->Update());
    clickStore("notes", "Update");
    ASSERT_TRUE(storeShows("5-updated"));
    EXPECT_EQ(seen("notes")->InstalledVersion, 2);

    // Remove: gone from the launcher.
    clickStore("notes", "Remove");
    ASSERT_TRUE(launcherShows({"gallery", "store", "web"}, "6-removed"));
    ASSERT_TRUE(storeShows("6-removed"));
    EXPECT_TRUE(seen("notes")->Installed.empty());

    // A server that lies: version 3's package is bytes of its own. The
    // store's window shows the service's error under the app, exactly as
    // the store here shows it after the same request, and nothing is
    // installed.
    publish("notes", "3");
    clickStore(store::atStore, "Check");
    ASSERT_TRUE(storeShows("7-offered-again"));
    const std::string package = "apps/notes-3.tar";
    std::vector<uint8_t> arbitrary(fs::file_size(repo_ / "public" / package));
    std::mt19937 random(7);
    for (auto& b : arbitrary) b = uint8_t(random());
    ASSERT_TRUE(hostile_->Serve(package, {.Kind = Kind::Bytes, .Bytes = arbitrary}));
    clickStore("notes", "Install");
    store_->Install("notes");
    ASSERT_TRUE(store_->WaitIdle(replies_ += 1, platform::After(60s)));
    const std::string error = store_->Seen().Errors.at("notes");
    EXPECT_NE(error.find(package), std::string::npos) << error;
    storeReplica_->Draw();
    ASSERT_TRUE(waitFor(storeWindow_, [&](const Image& img) { return storeReplica_->Shows(img); }, &*storeReplica_,
                        "8-hostile"));
    EXPECT_TRUE(seen("notes")->Installed.empty()) << "nothing installed";
    auto registry = system_->Apps()->Registry(platform::After(1s)).value();
    EXPECT_EQ(registry.size(), 3u);
    (void)host::compositor::WriteImage(x_->Screenshot().value(), std::string(ZEM_STORE_TEST_DIR) + "/store-screen.png");

    // Idle, the store draws nothing and uses no processor time.
    pid_t storePid = 0;
    for (const auto& app : system_->RunningApps())
        if (app.Name == "store") storePid = app.Pid;
    ASSERT_GT(storePid, 0);
    auto idle = host::up::testing::WatchIdle(server(), storeWindow_.ID, storePid, 3s);
    std::printf("store CPU over 3 idle seconds: %ld ticks\n", idle.Ticks);
    EXPECT_FALSE(idle.Drew) << "a frame while idle";
    EXPECT_LE(idle.Ticks, 1) << "the idle store keeps using the processor";
}

}  // namespace
}  // namespace apps::testing
