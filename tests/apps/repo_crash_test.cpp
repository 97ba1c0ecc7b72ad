// The application service killed with SIGKILL at random moments while it
// installs, updates and removes apps from a repository and installs a
// system update, in a running zem up: after each kill the system boots
// again, its registry names only apps whose files are complete (the package
// made from them has the registry's hash), every one of them launches, and
// the system partition holds only whole images. ZEM_SOAK runs 100 kills.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"
#include "host/repo/repository.h"
#include "platform/json.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/testing/hostile_repo.h"
#include "tests/apps/testing/zem_system.h"
#include "update/package.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One entry of the registry file, as the service writes it.
struct Entry {
    int64_t Version = 0;
    std::string Name;
    bool Bundled = false;
    std::string Hash;
};

}  // namespace
}  // namespace apps::testing

template <>
struct platform::json::Fields<apps::testing::Entry> {
    using E = apps::testing::Entry;
    static constexpr auto list = std::make_tuple(Field("version", &E::Version), Field("name", &E::Name),
                                                 Field("bundled", &E::Bundled), Field("hash", &E::Hash));
};

namespace apps::testing {
namespace {

using Registry = std::map<std::string, Entry>;

// Random bytes after the test app, so a package is large enough for a kill
// to land while it downloads or is written.
std::string executable(std::mt19937& random, const std::string& label) {
    std::string exe = ReadHostFile(ZEM_TEST_APP) + "\n" + label + "\n";
    std::string filler(4 << 20, '\0');
    for (auto& c : filler) c = char(random());
    return exe + filler;
}

enum class Op { InstallOrRemove, Update, SystemUpdate };
constexpr Op ops[] = {Op::InstallOrRemove, Op::Update, Op::SystemUpdate};

class Crash : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zem-repo-crash-XXXXXX").string();
        scratch_ = ::mkdtemp(tmpl.data());
        repo_ = std::make_unique<repo::Repository>(scratch_ / "repo");
        ASSERT_TRUE(repo_->Keygen());
        ASSERT_TRUE(repo_->Init());
        hostile_ = HostileRepo::Start(repo_->Dir(), scratch_).value();  // serving honestly
    }
    void TearDown() override {
        system_.reset();
        hostile_.reset();
        fs::remove_all(scratch_);
    }

    void publishApp(const std::string& name, int version) {
        const fs::path folder = scratch_ / "src" / name;
        WriteHostFile(folder / name, executable(random_, fmt::format("{} {}", name, version)));
        WriteHostFile(folder / "manifest.json", ManifestOf(name));
        ASSERT_TRUE(repo_->Add(folder, ""));
        ASSERT_TRUE(repo_->Publish());
    }
    void publishRelease(int version) {
        const fs::path image = scratch_ / "src" / fmt::format("system-{}.img", version);
        std::string bytes(8 << 20, '\0');
        for (auto& c : bytes) c = char(random_());
        WriteHostFile(image, bytes);
        images_[version] = update::Hash(Bytes(bytes));
        ASSERT_TRUE(repo_->Release(image, version, ""));
        ASSERT_TRUE(repo_->Publish());
    }

    Registry registry() {
        const fs::path file = system_->Data() / "installed.json";
        const std::string text = ReadHostFile(file);
        auto r = platform::json::Unmarshal<Registry>(text);
        EXPECT_TRUE(r) << "torn registry: " << text;
        return r ? *r : Registry{};
    }

    // What a kill may leave, checked on a system booted again.
    void checkSettled() {
        const Registry reg = registry();
        for (const auto& [name, e] : reg) {
            SCOPED_TRACE(name);
            const fs::path dir = system_->Data() / "apps" / name /
                                 (e.Bundled ? "image-" + e.Hash.substr(0, 12) : std::to_string(e.Version));
            std::map<std::string, std::vector<uint8_t>> files;
            for (const std::string suffix : {"", ".sig", ".manifest", ".manifest.sig"}) {
                auto f = repo::ReadFile(dir / (name + suffix));
                ASSERT_TRUE(f) << "missing " << (dir / (name + suffix));
                files[name + suffix] = std::move(*f);
            }
            EXPECT_EQ(update::Hash(update::Package(name, files).value()), e.Hash) << "incomplete files in " << dir;
            auto launch = system_->LaunchAndEnd(name);
            EXPECT_EQ(launch.Status, 0) << launch.Err;
        }
        auto list = system_->Request({"list"});
        ASSERT_EQ(list.Status, 0) << list.Err;
        for (const auto& a : list.Reply->Apps)
            if (!a.Installed.empty()) EXPECT_TRUE(reg.contains(a.Name)) << a.Name;

        auto status = system_->Request({"system"});
        ASSERT_EQ(status.Status, 0) << status.Err;
        ASSERT_TRUE(status.Reply->System);
        for (const auto& image : status.Reply->System->Images) {
            if (image.Version == status.Reply->System->Running.Version) continue;
            const fs::path file = system_->SystemPartition() / "images" / fmt::format("{}.img", image.Version);
            ASSERT_TRUE(images_.contains(image.Version)) << image.Version;
            EXPECT_EQ(update::Hash(repo::ReadFile(file).value()), images_[image.Version]) << file;
        }
    }

    // The request for `op`, after publishing what it needs.
    std::vector<std::string> arrange(Op op) {
        switch (op) {
            case Op::InstallOrRemove:
                return registry().contains("other") ? std::vector<std::string>{"remove", "other"}
                                                    : std::vector<std::string>{"install", "other"};
            case Op::Update:
                publishApp("notes", ++notesVersion_);
                return {"install", "notes"};
            case Op::SystemUpdate:
                publishRelease(++release_);
                return {"system-update"};
        }
        return {};
    }

    fs::path scratch_;
    std::mt19937 random_{std::random_device{}()};
    std::unique_ptr<repo::Repository> repo_;
    std::unique_ptr<HostileRepo> hostile_;
    std::unique_ptr<ZemSystem> system_;
    std::map<int64_t, std::string> images_;  // release version -> the image's hash
    int notesVersion_ = 0, release_ = 2;
};

TEST_F(Crash, AKillAtAnyMomentLeavesAppsThatLaunchAndASystemThatBoots) {
    const bool soak = std::getenv("ZEM_SOAK") != nullptr;
    const int kills = soak ? 100 : 12;  // four of each operation
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    random_.seed(seed);

    publishApp("notes", ++notesVersion_);
    publishApp("other", 1);
    system_ = ZemSystem::Boot({.Scratch = scratch_, .Repository = repo_->Dir(), .RepositoryURL = hostile_->GuestURL()})
                  .value();
    ASSERT_EQ(system_->Apps({"install", "notes"}).Status, 0);

    // How long each operation takes when nothing stops it: the kills land
    // anywhere from its start to a little past its end.
    std::map<Op, Clock::duration> took;
    for (Op op : ops) {
        const auto request = arrange(op);
        const auto t0 = Clock::now();
        auto done = system_->Apps(request);
        ASSERT_EQ(done.Status, 0) << fmt::format("{}: {}", fmt::join(request, " "), done.Err);
        took[op] = Clock::now() - t0;
    }
    checkSettled();

    for (int run = 0; run < kills && !HasFatalFailure(); run++) {
        const Op op = ops[run % 3];
        const auto request = arrange(op);
        SCOPED_TRACE(fmt::format("run {}: {}", run, fmt::join(request, " ")));
        const pid_t apps = system_->AppsPid();
        ASSERT_GT(apps, 0);
        auto client = system_->StartApps(request).value();
        std::uniform_int_distribution<int64_t> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(took[op]).count() * 3 / 2);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random_)));  // the kill's moment
        ASSERT_EQ(::kill(apps, SIGKILL), 0);
        (void)client->Finish(interop::In(60s));
        ASSERT_TRUE(system_->Reboot());
        checkSettled();
    }
}

}  // namespace
}  // namespace apps::testing
