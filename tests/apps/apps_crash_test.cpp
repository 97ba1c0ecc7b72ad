// The application service killed with SIGKILL at random moments while it
// follows a changing system image: the registry file is always a whole
// registry (the one before, or one the change went through), never torn or
// empty, and the next start serves it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "cmd/apps/service.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/running_apps.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using Registry = std::map<std::string, Installed>;

TEST(AppsCrash, AKillAtAnyMomentLeavesAWholeRegistry) {
    host::files::testing::LocalService files;
    ASSERT_TRUE(files.Ok()) << files.Error();
    const auto key = repo::Signer::Generate().value();
    // Executables large enough that a kill often lands while files are written.
    const auto app = [&](std::string_view name, char fill) {
        return ImagePackage{std::string(name), PackageOf(SignedApp(key, name, std::vector<uint8_t>(512 * 1024, fill)))};
    };
    const std::vector<std::vector<ImagePackage>> images = {
        {app("gallery", 'a'), app("web", 'a')},
        {app("notes", 'b'), app("web", 'b')},
        {app("gallery", 'c')},
        {},
    };
    const fs::path file = fs::path(files.DataOf("apps")) / "installed.json";
    const auto read = [&]() -> Registry {
        if (!fs::exists(file)) return {};
        const std::string text = ReadHostFile(file);
        auto r = platform::json::Unmarshal<Registry>(text);
        EXPECT_TRUE(r) << "torn registry: " << text;
        return r ? *r : Registry{};
    };

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 40000);
    Registry settled;
    for (int run = 0; run < 100; run++) {
        const auto& image = images[size_t(run) % images.size()];
        {
            auto r = RunningApps::Start(files, {.Image = image});
            ASSERT_TRUE(r) << r.error().Message();
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));  // the kill's moment
            ASSERT_TRUE((*r)->Kill());
            (void)(*r)->Wait();
        }
        // Every entry is as it was before the run, or as the image makes it.
        const Registry killed = read();
        if (fs::exists(file)) EXPECT_FALSE(ReadHostFile(file).empty()) << "run " << run;
        // A start without a kill finishes the change and serves what it
        // wrote.
        auto r = RunningApps::Start(files, {.Image = image});
        ASSERT_TRUE(r) << r.error().Message();
        auto message = (*r)->NextRegistry();
        ASSERT_TRUE(message) << message.error().Message();
        const Registry after = read();
        for (const auto& [name, entry] : killed) {
            const bool before = settled.contains(name) && settled.at(name) == entry;
            const bool now = after.contains(name) && after.at(name) == entry;
            // An app the image dropped may be gone already or still listed as it was.
            EXPECT_TRUE(before || now) << "run " << run << ": " << name << " is neither the old nor the new entry";
        }
        std::string expected = "[";
        for (const auto& p : image) expected += (expected.size() > 1 ? "," : "") + ManifestOf(p.Name);
        EXPECT_EQ(*message, expected + "]") << "run " << run;
        EXPECT_EQ(after.size(), image.size());
        settled = after;
    }
}

}  // namespace
}  // namespace apps::testing
