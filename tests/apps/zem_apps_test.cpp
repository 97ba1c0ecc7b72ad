// zem up and zem apps as a person runs them: the apps of the system image
// listed and launched through a running system, a launch the spawner refuses
// shown with its reason, the registry kept across a restart, and an app
// launched in a system booted for the one command.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/http/testing/http_server.h"
#include "tests/apps/app_fixture.h"
#include "tests/interop/piped_process.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using interop::PipedProcess;
using namespace std::chrono_literals;

// A point in time, not a duration: call it where the wait begins, so that each wait gets its full
// time.
auto after(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

// Gives each test a scratch folder and the helpers to run a system in it. SetUp doesn't start one:
// a test calls boot() itself, and the tests of --once leave it out.
class ZemApps : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the name, so TearDown has to remove the folder for the next one to start empty.
        scratch_ = fs::path("/tmp") / ("zem-apps-test-" + std::to_string(::getpid()));
        fs::create_directories(scratch_);
    }
    void TearDown() override {
        // The process goes first, because its root folder and socket are inside the folder removed
        // next.
        up_.reset();
        fs::remove_all(scratch_);
    }
    fs::path root() const { return scratch_ / "var"; }
    std::string attach() const { return (scratch_ / "up.sock").string(); }
    fs::path appsData() const {
        const passwd* pw = ::getpwuid(::geteuid());
        return root() / "users" / (pw ? pw->pw_name : "user") / "data" / "apps";
    }

    // Also used to start again after stop(), on the same root folder; the new process then
    // replaces the old one in up_. ASSERT_TRUE returns from this function alone, not from the test
    // that called it.
    void boot() {
        up_ = PipedProcess::Start({ZEM_UP_PROGRAM, "--headless", "--root", root().string(), "--attach", attach(),
                                   "--network-answer", "allow"})
                  .value();
        ASSERT_TRUE(up_->WaitForOutput("clients attach at", after(30s)));
    }
    void stop() {
        // up_ is kept after the process ends, so a test can still read its complete output.
        up_->Signal(SIGTERM);
        EXPECT_EQ(up_->Finish(after(30s)), 0);
    }
    // One zem apps command: its exit status; its output in out and err.
    int apps(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
        args.insert(args.begin(), {ZEM_APPS_PROGRAM, "--attach", attach()});
        auto p = PipedProcess::Start(args).value();
        const auto status = p->Finish(after(60s));
        // The message is evaluated only when the expectation fails, so error() isn't called on a
        // good status.
        EXPECT_TRUE(status) << status.error().Message();
        if (out) *out = p->Out();
        if (err) *err = p->Err();
        return status ? *status : -1;
    }

    fs::path scratch_;
    std::unique_ptr<PipedProcess> up_;
};

TEST_F(ZemApps, ListsAndLaunchesTheImagesAppsInARunningSystem) {
    boot();
    std::string out, err;
    ASSERT_EQ(apps({"list"}, &out, &err), 0) << err;
    // Compares the whole output, so column widths, the order of the apps and the stream line are
    // all part of what is checked.
    EXPECT_EQ(out,
              "NAME     TITLE    INSTALLED  LATEST\n"
              "gallery  Gallery  image      -\n"
              "store    Store    image      -\n"
              "web      Web      image      -\n"
              "stream: release\n");

    ASSERT_EQ(apps({"launch", "gallery"}, &out, &err), 0) << err;
    EXPECT_TRUE(out.starts_with("zem apps: gallery started (process ")) << out;
    // The command can return before the window is there, so its opening is awaited in the error
    // output of zem up.
    EXPECT_TRUE(up_->WaitForError("compositor: gallery opened window", after(20s)));

    EXPECT_EQ(apps({"launch", "nope"}, &out, &err), 1);
    EXPECT_EQ(err, "zem apps: cannot start nope: nope isn't installed\n");

    // The registry stays as it is across a restart: nothing is installed again.
    const std::string registry = ReadHostFile(appsData() / "installed.json");
    stop();
    boot();
    ASSERT_EQ(apps({"list"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("web      Web      image      -"), std::string::npos) << out;
    EXPECT_EQ(ReadHostFile(appsData() / "installed.json"), registry);
    // up_ is the second process by now, so its output covers the second boot alone; the installs
    // of the first boot can't show up here.
    EXPECT_EQ(up_->Out().find("apps: installed"), std::string::npos) << up_->Out();
    EXPECT_EQ(up_->Err().find("apps: installed"), std::string::npos) << up_->Err();
}

TEST_F(ZemApps, AnExecutableChangedAfterSigningIsRefusedWithItsReason) {
    boot();
    std::string out, err;
    // Shows that the application service answers before its files are searched and changed.
    ASSERT_EQ(apps({"list"}, &out, &err), 0) << err;
    fs::path executable;
    // Searches by file name, so the test doesn't depend on the folders between the app's own
    // folder and its executable.
    for (const auto& entry : fs::recursive_directory_iterator(appsData() / "apps" / "gallery"))
        if (entry.path().filename() == "gallery") executable = entry.path();
    ASSERT_FALSE(executable.empty());
    {
        // Opened for reading and writing, the file keeps its content and size. One bit is flipped
        // in the byte at offset 4096, 0x41 becoming 0x40 for instance, so the content alone
        // differs. The seekp is needed between reading and writing the same stream, and the end of
        // the block closes the file before the launch.
        std::fstream f(executable, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(4096);
        const char c = char(f.get());
        f.seekp(4096);
        f.put(char(c ^ 1));
    }
    EXPECT_EQ(apps({"launch", "gallery"}, &out, &err), 1);
    EXPECT_TRUE(err.starts_with("zem apps: cannot start gallery: ")) << err;
    EXPECT_NE(err.find("does not match"), std::string::npos) << err;
    // Stopped first, so that the error output is complete when the test looks for a window that
    // must not have opened.
    stop();
    EXPECT_EQ(up_->Err().find("gallery opened window"), std::string::npos) << up_->Err();
}

TEST_F(ZemApps, LaunchesTheReaderInASystemBootedForIt) {
    auto site = platform::http::testing::Server::Start("127.0.0.1").value();
    site->Handle("/", [](const auto&, int conn, const auto&) {
        platform::http::testing::Server::Respond(conn, "200 OK", {{"Content-Type", "text/html"}},
                                                 "<title>Launched</title><h1>Launched</h1><p>From the image.</p>");
    });
    const std::string png = (scratch_ / "web.png").string();
    // No system listens at nobody.sock, and boot() isn't called, so the command has to bring up a
    // system of its own.
    auto p = PipedProcess::Start({ZEM_APPS_PROGRAM, "--attach", (scratch_ / "nobody.sock").string(), "launch", "web",
                                  "--once", "--headless", "--network-answer", "allow", "--png", png,
                                  "http://10.0.2.2:" + std::to_string(site->Port()) + "/"})
                 .value();
    EXPECT_EQ(p->Finish(after(90s)), 0) << p->Out() << p->Err();
    EXPECT_NE(p->Out().find("web: 10.0.2.2 \u00b7 200 OK"), std::string::npos) << p->Out();
    EXPECT_NE(p->Out().find("the window is in " + png), std::string::npos) << p->Out();
    // A size above 1000 bytes rules out an empty or barely started picture; what it shows isn't
    // checked. file_size throws if the file is missing.
    EXPECT_GT(fs::file_size(png), 1000u);
}

TEST_F(ZemApps, OnceEndsWhenNobodyAnswersTheQuestionToUseTheNetwork) {
    // No terminal and no answer given: the question stays open.
    auto p = PipedProcess::Start({ZEM_APPS_PROGRAM, "--attach", (scratch_ / "nobody.sock").string(), "launch", "web",
                                  "--once", "--headless", "http://10.0.2.2:9/"},
                                 {"ZEM_ANSWER_WAIT=3"})
                 .value();
    // The variable shortens the wait to the 3 s named in the message. The 60 s here also has to
    // cover booting the system, so it is much longer.
    EXPECT_EQ(p->Finish(after(60s)), 1) << p->Out() << p->Err();
    EXPECT_NE(p->Err().find("zem apps: nobody answered web's question to use the network in 3 s"), std::string::npos)
        << p->Err();
}

}  // namespace
}  // namespace apps::testing
