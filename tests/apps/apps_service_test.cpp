// The application service as a process: start-up, the system image's apps,
// the registry file, and launch requests answered through the spawn channel
// (the test is the launcher and the spawner).
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "cmd/apps/launch.h"
#include "cmd/apps/service.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/running_apps.h"
#include "update/package.h"

namespace apps::testing {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// These tests run the service as a process and play its surroundings: they hand it the system
// image's packages, read the registry messages it sends, and look at its log and its files on the
// host. The file service belongs to the fixture and outlives a single run, so a test can start the
// application service several times on the same data, or write an installed app there between
// runs. The launch tests keep one service running and follow a fixed order: send a launch request,
// take the spawn request that results, then reply to it, since the next start waits for that
// reply.
class AppsService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(files_.Ok()) << files_.Error();
        // One new key for each test signs all the apps that app() makes.
        key_ = std::make_unique<repo::Signer>(repo::Signer::Generate().value());
    }

    // With an empty `manifest`, SignedApp() writes one whose title is the app's name and which
    // asks for no permissions.
    update::AppFiles app(std::string_view name, std::string_view executable = "#!exe", std::string manifest = "") {
        return SignedApp(*key_, name, Bytes(executable), std::move(manifest));
    }
    static ImagePackage image(const update::AppFiles& a) { return {a.Name, PackageOf(a)}; }

    // A start that fails is recorded as a test failure and gives null.
    std::unique_ptr<RunningApps> start(AppsOptions options = {}) {
        auto r = RunningApps::Start(files_, std::move(options));
        EXPECT_TRUE(r) << r.error().Message();
        return r ? std::move(*r) : nullptr;
    }
    // Starts the service and reads its first registry message.
    std::unique_ptr<RunningApps> started(AppsOptions options, std::string* registry = nullptr) {
        // The first registry message marks the end of start-up, so after it the tests can look at
        // the registry file and the app folders. Tests that only need the state left on disk drop
        // the returned service at once.
        auto r = start(std::move(options));
        auto first = r->NextRegistry();
        EXPECT_TRUE(first) << first.error().Message();
        if (registry && first) *registry = *first;
        return r;
    }

    fs::path data() const { return files_.DataOf("apps"); }
    std::string registryFile() const { return ReadHostFile(data() / "installed.json"); }
    // The file must exist and parse, so this is for use after something has written it.
    std::map<std::string, Installed> registry() const {
        return platform::json::Unmarshal<std::map<std::string, Installed>>(registryFile()).value();
    }
    // Installs `a` as a repository app of version `version`, as an earlier
    // run of the service would have left it.
    void installFromRepository(const update::AppFiles& a, int64_t version) {
        // A repository version has a folder named by its number: version 2 of "notes" is
        // `apps/notes/2`, holding `notes`, `notes.sig`, `notes.manifest` and `notes.manifest.sig`.
        const fs::path folder = data() / "apps" / a.Name / std::to_string(version);
        WriteHostFile(folder / a.Name, std::string(a.Executable.begin(), a.Executable.end()));
        WriteHostFile(folder / (a.Name + ".sig"), std::string(a.Signature.begin(), a.Signature.end()));
        WriteHostFile(folder / (a.Name + ".manifest"), std::string(a.Manifest.begin(), a.Manifest.end()));
        WriteHostFile(folder / (a.Name + ".manifest.sig"), std::string(a.ManifestSig.begin(), a.ManifestSig.end()));
        // Entries already in the file are kept, so several calls add up, and apps installed by an
        // earlier run stay listed.
        auto entries = fs::exists(data() / "installed.json") ? registry() : std::map<std::string, Installed>{};
        // For version 2 the name becomes "1.2". The `false` says that the app is not bundled with
        // the system image, and the hash covers the whole package, not only the executable.
        entries[a.Name] = {version, "1." + std::to_string(version), false, update::Hash(PackageOf(a))};
        WriteHostFile(data() / "installed.json", platform::json::MarshalIndent(entries));
    }

    host::files::testing::LocalService files_;
    std::unique_ptr<repo::Signer> key_;
};

TEST_F(AppsService, StartupWithoutItsHandlesEndsWithTheReason) {
    auto r = start({.StartupMessage = false});
    ASSERT_TRUE(r);
    auto status = r->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The log is complete only at its end. Waiting for that lets the comparison below prove that
    // this was the one line written.
    ASSERT_TRUE(r->Err().WaitEnd());
    EXPECT_EQ(r->Err().Lines(),
              std::vector<std::string>{"apps: expected the launch channel, the file service and a start-up message"});
}

TEST_F(AppsService, FirstStartWithNothingInstalled) {
    std::string registry;
    auto r = started({}, &registry);
    EXPECT_EQ(registry, "[]");
    // Stopping the service first means that no line can still arrive after the log was found
    // empty. The `Lines()[0]` in the message is evaluated only on failure, when there is a first
    // line.
    r->Stop();
    EXPECT_TRUE(r->Err().Lines().empty()) << r->Err().Lines()[0];
}

TEST_F(AppsService, ImageAppsAreInstalledAndTheRegistryFileIsSortedAndIndented) {
    const auto web = app("web", "web-exe", R"({"name":"web","title":"Web","permissions":["network"]})");
    const auto gallery = app("gallery", "gallery-exe");
    std::string registry;
    // "web" is handed over first on purpose of the check: both the message and the file must come
    // out ordered by name, not by place in the image.
    auto r = started({.Image = std::vector{image(web), image(gallery)}}, &registry);
    EXPECT_EQ(registry, R"([{"name":"gallery","title":"gallery"},{"name":"web","title":"Web","permissions":["network"]}])");

    const std::string webHash = update::Hash(PackageOf(web)), galleryHash = update::Hash(PackageOf(gallery));
    // The text is compared exactly, with its indentation and without a newline at the end. Version
    // 0, the name "image" and the bundled flag are what an entry from the system image looks like.
    EXPECT_EQ(registryFile(), fmt::format(R"({{
  "gallery": {{
    "version": 0,
    "name": "image",
    "bundled": true,
    "hash": "{}"
  }},
  "web": {{
    "version": 0,
    "name": "image",
    "bundled": true,
    "hash": "{}"
  }}
}})",
                                          galleryHash, webHash));
    // An image app has no version number of its own, so its folder is named by the first twelve
    // characters of the package's hash.
    const fs::path folder = data() / "apps" / "web" / ("image-" + webHash.substr(0, 12));
    EXPECT_EQ(ReadHostFile(folder / "web"), "web-exe");
    EXPECT_EQ(ReadHostFile(folder / "web.manifest"), std::string(web.Manifest.begin(), web.Manifest.end()));
    // The log uses the title from the manifest, hence "Web" here. The gallery's manifest has its
    // name as the title.
    EXPECT_TRUE(r->Out().WaitFor("apps: installed Web image"));
    EXPECT_TRUE(r->Out().WaitFor("apps: installed gallery image"));
}

TEST_F(AppsService, AnUnchangedImageAppIsLeftAloneAndAChangedOneMovesFolder) {
    const auto web = app("web", "web-1");
    // This run only installs the app; the later runs find its files and its registry entry.
    started({.Image = std::vector{image(web)}});
    const fs::path first = data() / "apps" / "web" / ("image-" + update::Hash(PackageOf(web)).substr(0, 12));
    struct stat before {};
    ASSERT_EQ(::stat((first / "web").c_str(), &before), 0);
    const std::string registryBefore = registryFile();

    // Unchanged: nothing written, nothing logged.
    {
        // The same package again: its hash equals the one in the registry.
        auto r = started({.Image = std::vector{image(web)}});
        r->Stop();
        EXPECT_TRUE(r->Out().Lines().empty()) << r->Out().Lines()[0];
        EXPECT_TRUE(r->Err().Lines().empty()) << r->Err().Lines()[0];
    }
    struct stat after {};
    ASSERT_EQ(::stat((first / "web").c_str(), &after), 0);
    // A file replaced by a new one would get another inode, and one rewritten in place another
    // modification time. Both have to be unchanged to show that the file was left alone.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(registryFile(), registryBefore);

    // Changed: a new folder, the old one gone.
    const auto web2 = app("web", "web-2");
    auto r = started({.Image = std::vector{image(web2)}});
    EXPECT_TRUE(r->Out().WaitFor("apps: installed web image"));
    // Other contents give another hash and therefore another folder, so the new version never
    // overwrites the files of the old one.
    const fs::path second = data() / "apps" / "web" / ("image-" + update::Hash(PackageOf(web2)).substr(0, 12));
    EXPECT_EQ(ReadHostFile(second / "web"), "web-2");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(registry().at("web").Hash, update::Hash(PackageOf(web2)));
}

TEST_F(AppsService, WithoutAPackagesHandleTheImageAppsAreRemoved) {
    started({.Image = std::vector{image(app("web"))}});
    const auto repoApp = app("notes");
    // This adds to the registry that the first run wrote, so the next start finds both apps
    // listed: "web" as bundled and "notes" as not.
    installFromRepository(repoApp, 2);
    // Restored "notes" beside the image's "web": only the image app goes.
    std::string registry;
    auto r = started({}, &registry);
    EXPECT_EQ(registry, R"([{"name":"notes","title":"notes"}])");
    EXPECT_TRUE(r->Out().WaitFor("apps: removed web"));
    EXPECT_FALSE(fs::exists(data() / "apps" / "web"));
    // `this->` is needed because the local string `registry` hides the method of that name.
    EXPECT_EQ(this->registry().count("web"), 0u);
}

TEST_F(AppsService, ARepositoryVersionIsKeptOverTheImages) {
    const auto fromRepo = app("web", "web-from-repository");
    // The repository's and the image's "web" differ in their executables, so it shows which of the
    // two is installed after the start.
    installFromRepository(fromRepo, 3);
    const std::string before = registryFile();
    auto r = started({.Image = std::vector{image(app("web", "web-from-image"))}});
    EXPECT_EQ(registryFile(), before);
    EXPECT_EQ(ReadHostFile(data() / "apps" / "web" / "3" / "web"), "web-from-repository");
    // An empty log after the end shows that the image's package was neither installed nor reported
    // as removed.
    r->Stop();
    EXPECT_TRUE(r->Out().Lines().empty()) << r->Out().Lines()[0];
}

TEST_F(AppsService, AnEntryWhoseManifestIsMissingIsDropped) {
    installFromRepository(app("notes"), 1);
    installFromRepository(app("ghost"), 1);
    // The entry stays in the registry file and the other three files stay in the folder. Only
    // reading the manifest can reveal that the app is incomplete.
    fs::remove(data() / "apps" / "ghost" / "1" / "ghost.manifest");
    std::string registry;
    auto r = started({}, &registry);
    EXPECT_EQ(registry, R"([{"name":"notes","title":"notes"}])");
    r->Stop();
    // One broken app costs one log line and its own place in the list, while "notes" is still
    // served. Only the start of the line is matched, as the rest is the reason.
    const auto lines = r->Err().Matching("apps: ghost: ");
    ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(r->Err().Lines(), "\n"));
}

TEST_F(AppsService, PackagesMessagesThatAreNotAPackageAreSkipped) {
    const auto web = app("web");
    // Each of these packages starts out valid and has one property changed, so one that is skipped
    // is skipped for that property alone.
    ImagePackage sizeZero = image(app("zero"));
    sizeZero.Size = 0;
    ImagePackage twoHandles = image(app("two"));
    twoHandles.Handles = 2;
    ImagePackage noHandle = image(app("none"));
    noHandle.Handles = 0;
    ImagePackage tooLarge = image(app("large"));
    // One byte more than the largest package allowed.
    tooLarge.Size = update::MaxPackage + 1;
    ImagePackage broken{"broken", Bytes("not a tar archive at all")};
    // Cut short by its maker after sending: reading past its end would end
    // the service with SIGBUS.
    ImagePackage shrunk = image(app("shrunk", std::string(64 * 1024, 'x')));
    // The executable alone is 65536 bytes, so cutting the package to 4096 is sure to remove part
    // of its contents.
    shrunk.ShrunkTo = 4096;
    std::string registry;
    // The good package comes last: that it gets installed shows that the service went on after
    // every bad one.
    auto r = started({.Image = std::vector{sizeZero, twoHandles, noHandle, tooLarge, broken, shrunk, image(web)}},
                     &registry);
    EXPECT_EQ(registry, R"([{"name":"web","title":"web"}])");
    // Only the package that did not unpack is told about.
    r->Stop();
    const auto errors = r->Err().Lines();
    // Seven packages were sent and one error is logged, so the five with a wrong size, a wrong
    // number of handles or a cut end are passed over silently.
    ASSERT_EQ(errors.size(), 1u) << fmt::format("{}", fmt::join(errors, "\n"));
    EXPECT_TRUE(errors[0].starts_with("apps: the image's broken: update: not an app package")) << errors[0];
}

// The launcher's requests, with the test answering as the spawner.
class Launching : public AppsService {
protected:
    void SetUp() override {
        // The base class has to go first: app() signs with `key_`, and started() needs the file
        // service.
        AppsService::SetUp();
        web_ = app("web", "web-exe", R"({"name":"web","title":"Web","permissions":["network"]})");
        // "empty" is a properly signed package with an executable of no bytes. It installs like
        // any other and fails only when it is launched.
        apps_ = started({.Image = std::vector{image(web_), image(app("empty", ""))}});
    }
    // Sends `message` and expects exactly `line` in the log.
    void bad(std::string_view message, const std::string& line) {
        // ASSERT_TRUE leaves only the function it stands in, so a failed send ends this helper but
        // not the test that called it.
        ASSERT_TRUE(apps_->Launch(message));
        EXPECT_TRUE(apps_->Err().WaitFor(line)) << line;
        EXPECT_EQ(apps_->Err().Matching(line).size(), 1u);
    }
    update::AppFiles web_;
    std::unique_ptr<RunningApps> apps_;
};

TEST_F(Launching, ARequestCarriesTheInstalledFilesToTheSpawner) {
    ASSERT_TRUE(apps_->Launch(R"({"app":"web","args":["https://example.org/"]})"));
    auto call = apps_->NextSpawn();
    ASSERT_TRUE(call) << call.error().Message();
    EXPECT_EQ(call->Request.Args, std::vector<std::string>{"https://example.org/"});
    // The size in the request has to agree with the executable, which is compared on its own
    // below: 7 bytes for "web-exe".
    EXPECT_EQ(call->Request.Size, int64_t(web_.Executable.size()));
    EXPECT_EQ(call->Executable, web_.Executable);
    EXPECT_EQ(call->Request.Signature, web_.Signature);
    EXPECT_EQ(call->Request.Manifest, web_.Manifest);
    EXPECT_EQ(call->Request.ManifestSig, web_.ManifestSig);
    ASSERT_TRUE(apps_->Reply({.Process = 42}));
}

TEST_F(Launching, ArgumentsUpToSixteen) {
    std::vector<std::string> args(16, "a");
    ASSERT_TRUE(apps_->Launch(platform::json::Marshal(LaunchRequest{"web", args})));
    auto call = apps_->NextSpawn();
    ASSERT_TRUE(call) << call.error().Message();
    EXPECT_EQ(call->Request.Args.size(), 16u);
    // Answers the first start, so that the service is free to handle the next request.
    ASSERT_TRUE(apps_->Reply({}));

    args.push_back("a");
    const std::string seventeen = platform::json::Marshal(LaunchRequest{"web", args});
    std::string escaped;
    // The log shows the request in quotes with its own quotes escaped: `{"app"` is expected as
    // `{\"app\"`.
    for (char c : seventeen) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    bad(seventeen, "apps: launch: bad request \"" + escaped + "\"");
    // The refusal is already in the log at this point, so a short silence is enough to show that
    // no spawn request went with it.
    EXPECT_TRUE(apps_->SpawnQuiet(200ms));
}

TEST_F(Launching, ARequestThatIsNotJSONIsLoggedQuotedAndTheLoopGoesOn) {
    bad("hello", R"(apps: launch: bad request "hello")");
    // The request is the four bytes 0x01, a quote, `q` and 0xff. The raw string spells out how
    // they are logged: the unprintable ones as hex escapes, the quote with a backslash.
    bad("\x01\"q\xff", R"(apps: launch: bad request "\x01\"q\xff")");
    // A good request after two bad ones has to reach the spawner still.
    ASSERT_TRUE(apps_->Launch(R"({"app":"web"})"));
    EXPECT_TRUE(apps_->NextSpawn());
}

TEST_F(Launching, FailuresBeforeTheSpawnerAreLoggedAndSendNothing) {
    // The file is deleted after start-up, so "web" is still listed as installed and its launch
    // fails only when its files are read.
    fs::remove(data() / "apps" / "web" / ("image-" + update::Hash(PackageOf(web_)).substr(0, 12)) / "web.manifest.sig");
    const struct {
        const char* Request;
        const char* Line;
    } cases[] = {
        {R"({"app":"nope"})", "apps: starting nope: nope isn't installed"},
        {R"({"app":"empty"})", "apps: starting empty: an empty executable"},
        {R"({"app":"web"})", "apps: starting web: "},  // the file read's error
    };
    // Three different stages fail here: finding the app in the registry, checking its executable,
    // and reading its files. Each must end in a log line that names the app.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Request);
        ASSERT_TRUE(apps_->Launch(c.Request));
        EXPECT_TRUE(apps_->Err().WaitFor(c.Line));
    }
    EXPECT_TRUE(apps_->SpawnQuiet(200ms));
}

TEST_F(Launching, TheSpawnersAnswerDecides) {
    const struct {
        zem::abi::SpawnReply Reply;
        const char* Line;  // none: success, nothing logged
    } cases[] = {
        {{.Error = "codesign: signed by an untrusted key"}, "apps: starting web: codesign: signed by an untrusted key"},
        {{.Process = 7}, nullptr},
        {{}, nullptr},
    };
    // Success depends on the absence of an error alone: a reply with neither an error nor a
    // process is not logged as a failure either.
    for (const auto& c : cases) {
        ASSERT_TRUE(apps_->Launch(R"({"app":"web"})"));
        ASSERT_TRUE(apps_->NextSpawn());
        ASSERT_TRUE(apps_->Reply(c.Reply));
    }
    // The spawner takes the next request only once the last start has read
    // its reply: a start that would log did so before this one's reply.
    ASSERT_TRUE(apps_->Launch(R"({"app":"web"})"));
    ASSERT_TRUE(apps_->NextSpawn());
    ASSERT_TRUE(apps_->Reply({.Error = "last"}));
    EXPECT_TRUE(apps_->Err().WaitFor("apps: starting web: last"));
    EXPECT_TRUE(apps_->Err().WaitFor(cases[0].Line));
    // Four launches leave two lines, one for the first case and one for "last", so the two
    // successful starts in between logged nothing.
    EXPECT_EQ(apps_->Err().Matching("apps: starting").size(), 2u);
}

TEST_F(Launching, TwoRequestsInARowAreOneRequestAndReplyAfterTheOther) {
    // Both requests are sent before the test takes any spawn request, so the second is already
    // waiting while the first start is unanswered.
    ASSERT_TRUE(apps_->Launch(R"({"app":"web","args":["1"]})"));
    ASSERT_TRUE(apps_->Launch(R"({"app":"web","args":["2"]})"));
    auto first = apps_->NextSpawn();
    ASSERT_TRUE(first);
    // The second waits for the first's reply.
    EXPECT_TRUE(apps_->SpawnQuiet(300ms));
    ASSERT_TRUE(apps_->Reply({.Error = "first refused"}));
    auto second = apps_->NextSpawn();
    ASSERT_TRUE(second);
    // The arguments only tell the two requests apart; which of them comes first is not checked.
    EXPECT_NE(first->Request.Args, second->Request.Args);
    ASSERT_TRUE(apps_->Reply({.Process = 2}));
    EXPECT_TRUE(apps_->Err().WaitFor("first refused"));
    // The error given for the first start is logged once and is not repeated for the second, which
    // succeeded.
    EXPECT_EQ(apps_->Err().Matching("apps: starting web: first refused").size(), 1u);
}

}  // namespace
}  // namespace apps::testing
