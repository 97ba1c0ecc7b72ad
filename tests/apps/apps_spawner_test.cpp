// The application service with the real spawner on its spawn channel: apps
// of the system image start when their signatures hold, and an executable
// changed after signing, or signed by a key the spawner does not trust, is
// refused with the spawner's reason in the service's log and no process.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "host/spawn/spawn_server.h"
#include "platform/task.h"
#include "sdk/zem/channel.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/running_apps.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> testApp() {
    std::ifstream file(ZEM_TEST_APP, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class WithTheSpawner : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(files_.Ok()) << files_.Error();
        host::spawn::SpawnerOptions o;
        o.Trusted = {trusted_.Public()};
        // The apps' connections: channels whose far ends the test keeps.
        const auto keep = [this](const std::string&) -> platform::Result<zem::OwnedHandle> {
            auto [ours, theirs] = TRY(zem::NewChannel());
            std::lock_guard lock(mu_);
            kept_.emplace_back(ours);
            return zem::OwnedHandle(theirs);
        };
        o.Compositor = keep;
        o.Files = keep;
        o.Network = [keep](std::span<const uint8_t>) { return keep("network"); };
        o.Started = [this](const host::spawn::RunningApp& app) {
            std::lock_guard lock(mu_);
            started_.push_back(app.Name);
            startedChanged_.notify_all();
        };
        spawner_ = host::spawn::Spawner::New(std::move(o)).value();
    }
    void TearDown() override {
        apps_.reset();  // its end of the spawn channel closes: Serve returns
        serve_.Join();
        {
            std::lock_guard lock(mu_);
            kept_.clear();  // the apps see their compositor connection close and end
        }
        spawner_.reset();
    }

    void boot(const std::vector<update::AppFiles>& image) {
        std::vector<ImagePackage> packages;
        for (const auto& a : image) packages.push_back({a.Name, PackageOf(a)});
        apps_ = RunningApps::Start(files_, {.Image = packages}).value();
        ASSERT_TRUE(apps_->NextRegistry());
        serve_ = platform::Task([this, ch = apps_->TakeSpawnChannel()] { (void)spawner_->Serve(ch.Get()); });
    }
    // The apps started, once at least `n` have or ten seconds passed.
    std::vector<std::string> started(size_t n) {
        std::unique_lock lock(mu_);
        startedChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= n; });
        return started_;
    }
    fs::path installed(const update::AppFiles& a) {
        return fs::path(files_.DataOf("apps")) / "apps" / a.Name /
               ("image-" + update::Hash(PackageOf(a)).substr(0, 12)) / a.Name;
    }

    host::files::testing::LocalService files_;
    repo::Signer trusted_ = repo::Signer::Generate().value();
    std::unique_ptr<host::spawn::Spawner> spawner_;
    std::unique_ptr<RunningApps> apps_;
    platform::Task serve_;
    std::mutex mu_;
    std::vector<zem::OwnedHandle> kept_;
    std::vector<std::string> started_;
    std::condition_variable startedChanged_;
};

TEST_F(WithTheSpawner, AppsStartOnlyWhenTheirSignaturesHold) {
    const auto good = SignedApp(trusted_, "good", testApp());
    const auto stranger = SignedApp(repo::Signer::Generate().value(), "stranger", testApp());
    const auto tampered = SignedApp(trusted_, "tampered", testApp());
    boot({good, stranger, tampered});
    // One byte of the installed executable changed after signing.
    {
        std::fstream f(installed(tampered), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x5a');
    }

    const struct {
        const char* App;
        const char* Line;  // the service's log line; none: started
    } cases[] = {
        {"stranger", "apps: starting stranger: "},
        {"tampered", "apps: starting tampered: "},
        {"good", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.App);
        ASSERT_TRUE(apps_->Launch(fmt::format(R"({{"app":"{}"}})", c.App)));
        if (c.Line) EXPECT_TRUE(apps_->Err().WaitFor(c.Line));
    }
    // The good app is the last request: once it started, the refusals were answered.
    EXPECT_EQ(started(1), std::vector<std::string>{"good"});
    const auto stranger_ = apps_->Err().Matching("apps: starting stranger: ");
    const auto tampered_ = apps_->Err().Matching("apps: starting tampered: ");
    ASSERT_EQ(stranger_.size(), 1u);
    ASSERT_EQ(tampered_.size(), 1u);
    EXPECT_NE(stranger_[0].find("untrusted key"), std::string::npos) << stranger_[0];
    EXPECT_NE(tampered_[0].find("does not match"), std::string::npos) << tampered_[0];
    ASSERT_EQ(spawner_->Running().size(), 1u);
    EXPECT_EQ(spawner_->Running()[0].Name, "good");
}

}  // namespace
}  // namespace apps::testing
