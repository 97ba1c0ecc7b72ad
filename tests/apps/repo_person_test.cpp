// Apps from a signed repository as a person uses them, with `zem repo` and
// `zem apps` only: a repository served over HTTPS on this machine, a
// running `zem up` that reaches it through the system's own network stack
// (the user-mode network's gateway, 10.0.2.2), and every change seen in the
// app list, on the system's disk and by launching.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/testing/nginx.h"
#include "tests/apps/testing/tls.h"
#include "tests/apps/testing/zem_system.h"
#include "tests/interop/piped_process.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The app as the list shows it; nullptr when it is not listed.
const apps::App* listed(const AppsCommand& c, std::string_view name) {
    // The result points into `c`'s reply, so it is valid only while that `AppsCommand` lives and
    // isn't assigned anew. A command without a reply counts as not listed.
    if (!c.Reply) return nullptr;
    for (const auto& a : c.Reply->Apps)
        if (a.Name == name) return &a;
    return nullptr;
}

enum class Server { RepoServe, Nginx };
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages, so a failure names the server and not a bare enum value.
void PrintTo(Server s, std::ostream* os) { *os << (s == Server::Nginx ? "nginx" : "zem repo serve"); }

class Person : public ::testing::TestWithParam<Server> {
protected:
    // The order matters: keys, then the repository, then the certificate, and only then a server,
    // whose address ends up in `guestURL_` for `boot()`. The system itself isn't started here, so
    // a test can publish or lay out a disk first.
    void SetUp() override {
        // Skipping before anything is made leaves `scratch_` empty. GoogleTest still calls
        // `TearDown`, which has to cope with that.
        if (GetParam() == Server::Nginx && !NginxServer::Installed()) {
            GTEST_SKIP() << "nginx is not installed (./zem test installs Debian's nginx)";
        }
        // `mkdtemp` writes the final name over the X's in place, so it needs a modifiable string
        // and not the path's own temporary.
        std::string tmpl = (fs::temp_directory_path() / "zem-repo-person-XXXXXX").string();
        scratch_ = ::mkdtemp(tmpl.data());
        repo_ = scratch_ / "repo";
        ASSERT_EQ(zemRepo({"keygen", repo_.string()}).Status, 0);
        ASSERT_EQ(zemRepo({"init", repo_.string()}).Status, 0);
        ASSERT_TRUE(MakeServerCertificate(repo_));
        if (GetParam() == Server::Nginx) {
            nginx_ = NginxServer::Start(repo_, scratch_).value();
            guestURL_ = nginx_->GuestURL();
        } else {
            // The script is given port 0 and the real port is read from what it prints. Waiting
            // for the text that goes with the address keeps the parsing below from running on
            // output that hasn't come yet.
            serve_ = interop::PipedProcess::Start({"python3", SERVE_SCRIPT, repo_.string(), "0"}).value();
            ASSERT_TRUE(serve_->WaitForOutput("/ (trust", interop::In(60s))) << serve_->Err();
            const std::string& line = serve_->Out();
            guestURL_ = fmt::format("https://10.0.2.2:{}", std::atoi(line.c_str() + line.find("127.0.0.1:") + 10));
        }
    }
    // The system goes first because it uses the server, and the folder last because the servers
    // and the system work on files in it.
    void TearDown() override {
        system_.reset();
        serve_.reset();
        nginx_.reset();
        if (!scratch_.empty()) fs::remove_all(scratch_);
    }

    // A failing command is reported here as a non-fatal failure, so callers such as `publish` can
    // ignore the result. A status of -1 means `Finish` gave no exit status within the 120 seconds.
    AppsCommand zemRepo(std::vector<std::string> args) {
        args.insert(args.begin(), ZEM_REPO_TOOL);
        auto p = interop::PipedProcess::Start(args).value();
        AppsCommand c;
        c.Status = p->Finish(interop::In(120s)).value_or(-1);
        c.Out = p->Out();
        c.Err = p->Err();
        EXPECT_EQ(c.Status, 0) << fmt::format("zem repo {}: {}", fmt::join(args, " "), c.Err);
        return c;
    }
    // An app folder as a developer keeps it: the manifest and the executable
    // (the test app, told apart by what follows it).
    fs::path appFolder(const std::string& name, const std::string& version, const std::string& manifest = "") {
        // `version` only names the folder and marks the executable; neither the default manifest
        // nor `zem repo add` is given it. The version numbers the tests expect follow from the
        // order of publishing. Separate folders keep version 1's files for comparison after
        // version 2 is made.
        const fs::path folder = scratch_ / "src" / fmt::format("{}-{}", name, version);
        fs::create_directories(folder);
        std::string exe = ReadHostFile(ZEM_TEST_APP);
        // The text after the program makes the bytes of two versions differ, so comparing an
        // installed file with its source shows which version was installed.
        exe += "\nversion " + version + "\n";
        WriteHostFile(folder / name, exe);
        fs::permissions(folder / name, fs::perms::owner_all);
        WriteHostFile(folder / "manifest.json", manifest.empty() ? ManifestOf(name, "App " + name) : manifest);
        return folder;
    }
    // Without a stream the option is left out and the tool's default applies. Adding and
    // publishing are separate commands, and a test boots or checks only after both.
    void publish(const fs::path& folder, const std::string& stream = "") {
        std::vector<std::string> add = {"add", repo_.string(), folder.string()};
        if (!stream.empty()) add.insert(add.end(), {"--stream", stream});
        zemRepo(add);
        zemRepo({"publish", repo_.string()});
    }
    // Needs `guestURL_` from `SetUp`. Whatever should be on the system's disk at its first start
    // must be written under `scratch_` before this call.
    void boot() {
        system_ = ZemSystem::Boot({.Scratch = scratch_, .Repository = repo_, .RepositoryURL = guestURL_}).value();
    }
    // The installed files of `name`, version folder `v`.
    fs::path installed(const std::string& name, const std::string& v) const {
        // For "notes" and "1" this is apps/notes/1/notes under the data folder: the executable,
        // named after the app. Its `parent_path()` is the version's folder.
        return system_->Data() / "apps" / name / v / name;
    }

    fs::path scratch_, repo_;
    std::string guestURL_;
    // `SetUp` fills just one of `serve_` and `nginx_`, depending on the parameter; resetting the
    // other in `TearDown` does nothing.
    std::unique_ptr<interop::PipedProcess> serve_;
    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<ZemSystem> system_;
};

// One continuous story: each step starts from the state the step before left, so the blocks can't
// be reordered. It runs once for each server.
TEST_P(Person, PublishesInstallsUpdatesLaunchesAndRemovesAnApp) {
    const fs::path v1 = appFolder("notes", "1");
    publish(v1);
    boot();

    auto check = system_->Request({"check"});
    ASSERT_EQ(check.Status, 0) << check.Err;
    // This pointer leads into `check`, which is assigned again after version 2 is published, so
    // `notes` must not be used beyond that point.
    const apps::App* notes = listed(check, "notes");
    ASSERT_NE(notes, nullptr) << check.Out;
    EXPECT_EQ(notes->Title, "App notes");
    EXPECT_EQ(notes->LatestVersion, 1);
    EXPECT_TRUE(notes->Installed.empty());
    EXPECT_NE(check.Reply->Checked, platform::Time{});

    auto install = system_->Request({"install", "notes"});
    ASSERT_EQ(install.Status, 0) << install.Err;
    ASSERT_NE(listed(install, "notes"), nullptr);
    EXPECT_EQ(listed(install, "notes")->InstalledVersion, 1);
    EXPECT_EQ(ReadHostFile(installed("notes", "1")), ReadHostFile(v1 / "notes"));
    auto launch = system_->LaunchAndEnd("notes");
    EXPECT_EQ(launch.Status, 0) << launch.Err;
    EXPECT_TRUE(launch.Out.starts_with("zem apps: notes started (process ")) << launch.Out;

    // Version 2: offered as an update after a check, installed in place of 1.
    const fs::path v2 = appFolder("notes", "2");
    publish(v2);
    // `Apps` is used here because the test reads the text a person sees; where the structured
    // `Reply` is needed, the tests use `Request`.
    check = system_->Apps({"check"});
    ASSERT_EQ(check.Status, 0) << check.Err;
    EXPECT_NE(check.Out.find("(update)"), std::string::npos) << check.Out;
    install = system_->Request({"install", "notes"});
    ASSERT_EQ(install.Status, 0) << install.Err;
    EXPECT_EQ(listed(install, "notes")->InstalledVersion, 2);
    EXPECT_FALSE(listed(install, "notes")->Update());
    EXPECT_EQ(ReadHostFile(installed("notes", "2")), ReadHostFile(v2 / "notes"));
    // The whole folder of version 1 must be gone, not just its executable, so an update leaves one
    // version on the disk.
    EXPECT_FALSE(fs::exists(installed("notes", "1").parent_path()));
    launch = system_->LaunchAndEnd("notes");
    EXPECT_EQ(launch.Status, 0) << launch.Err;

    // Installing the newest again changes nothing.
    const std::string registry = ReadHostFile(system_->Data() / "installed.json");
    // The registry is compared as text before and after, so a changed field or a different order
    // of entries would show.
    EXPECT_EQ(system_->Apps({"install", "notes"}).Status, 0);
    EXPECT_EQ(ReadHostFile(system_->Data() / "installed.json"), registry);

    auto remove = system_->Request({"remove", "notes"});
    ASSERT_EQ(remove.Status, 0) << remove.Err;
    ASSERT_NE(listed(remove, "notes"), nullptr);  // still offered
    EXPECT_TRUE(listed(remove, "notes")->Installed.empty());
    EXPECT_FALSE(fs::exists(system_->Data() / "apps" / "notes"));
    launch = system_->LaunchAndEnd("notes");
    EXPECT_EQ(launch.Status, 1);
    EXPECT_EQ(launch.Err, "zem apps: cannot start notes: notes isn't installed\n");
    // Removing an app twice is an error with status 1, not a silent success.
    remove = system_->Apps({"remove", "notes"});
    EXPECT_EQ(remove.Status, 1);
    EXPECT_EQ(remove.Err, "zem apps: notes isn't installed\n");
}

// The last argument names each instance. GoogleTest allows only letters, digits and underscores
// there, so the text from `PrintTo`, which has spaces, can't be used.
INSTANTIATE_TEST_SUITE_P(Servers, Person, ::testing::Values(Server::RepoServe, Server::Nginx),
                         [](const auto& info) { return info.param == Server::Nginx ? "Nginx" : "RepoServe"; });

// A suite of its own lets these tests share the fixture while being instantiated for `zem repo
// serve` alone.
class PersonRepoServe : public Person {};

TEST_P(PersonRepoServe, MovesAnAppOfTheImageToItsRepositoryVersion) {
    const fs::path folder = scratch_ / "src" / "gallery";
    fs::create_directories(folder);
    fs::copy_file(ZEM_GALLERY_PROGRAM, folder / "gallery");
    fs::copy_file(ZEM_GALLERY_MANIFEST, folder / "manifest.json");
    publish(folder);
    boot();
    auto before = system_->Request({"check"});
    ASSERT_EQ(before.Status, 0) << before.Err;
    ASSERT_NE(listed(before, "gallery"), nullptr);
    EXPECT_TRUE(listed(before, "gallery")->Bundled);
    EXPECT_EQ(listed(before, "gallery")->LatestVersion, 1);
    fs::path imageFolder;
    // The folder of an app from the image is named "image-" and the start of its hash, so the test
    // finds it by listing instead of spelling it out. It must be read before the install, which
    // removes it.
    for (const auto& e : fs::directory_iterator(system_->Data() / "apps" / "gallery")) imageFolder = e.path();
    ASSERT_TRUE(imageFolder.filename().string().starts_with("image-")) << imageFolder;

    auto install = system_->Request({"install", "gallery"});
    ASSERT_EQ(install.Status, 0) << install.Err;
    const apps::App* gallery = listed(install, "gallery");
    ASSERT_NE(gallery, nullptr);
    EXPECT_FALSE(gallery->Bundled);
    EXPECT_EQ(gallery->InstalledVersion, 1);
    EXPECT_FALSE(fs::exists(imageFolder));
    EXPECT_TRUE(fs::exists(installed("gallery", "1")));
    auto launch = system_->Apps({"launch", "gallery"});
    EXPECT_EQ(launch.Status, 0) << launch.Err;
    // The launch command's status alone doesn't show a working app; the compositor's line in the
    // error output of the running `zem up` shows that its window opened.
    EXPECT_TRUE(system_->Up().WaitForError("compositor: gallery opened window", interop::In(30s)));

    // The repository's version stays across a restart: the image does not take it back.
    ASSERT_TRUE(system_->Reboot());
    auto after = system_->Request({"list"});
    ASSERT_NE(listed(after, "gallery"), nullptr);
    EXPECT_FALSE(listed(after, "gallery")->Bundled);
    EXPECT_EQ(listed(after, "gallery")->InstalledVersion, 1);
}

TEST_P(PersonRepoServe, SeesADevelopmentAppOnlyOnTheDevelopmentStream) {
    publish(appFolder("notes", "1"));
    publish(appFolder("beta", "1"), "development");
    boot();
    auto check = system_->Request({"check"});
    ASSERT_EQ(check.Status, 0) << check.Err;
    EXPECT_EQ(check.Reply->Stream, "release");
    EXPECT_NE(listed(check, "notes"), nullptr);
    EXPECT_EQ(listed(check, "beta"), nullptr);
    auto refused = system_->Apps({"install", "beta"});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Err, "zem apps: beta has no version to install on the release stream\n");

    // The reply to the switch already lists the apps of the new stream, so no separate check is
    // made before `beta` is expected.
    auto stream = system_->Request({"stream", "development"});
    ASSERT_EQ(stream.Status, 0) << stream.Err;
    EXPECT_EQ(stream.Reply->Stream, "development");
    ASSERT_NE(listed(stream, "beta"), nullptr);
    EXPECT_EQ(listed(stream, "beta")->LatestVersion, 1);
    EXPECT_NE(listed(stream, "notes"), nullptr);  // release apps reach every stream
    EXPECT_EQ(ReadHostFile(system_->Data() / "stream"), "development\n");
    auto install = system_->Request({"install", "beta"});
    ASSERT_EQ(install.Status, 0) << install.Err;
    EXPECT_EQ(listed(install, "beta")->InstalledVersion, 1);

    // Back on release the installed app is listed, with nothing offered.
    auto back = system_->Request({"stream", "release"});
    ASSERT_EQ(back.Status, 0) << back.Err;
    ASSERT_NE(listed(back, "beta"), nullptr);
    // A latest version of 0 means the stream offers nothing, while the installed version stays 1:
    // changing streams doesn't remove an app.
    EXPECT_EQ(listed(back, "beta")->LatestVersion, 0);
    EXPECT_EQ(listed(back, "beta")->InstalledVersion, 1);
    auto wrong = system_->Request({"stream", "beta"});
    EXPECT_EQ(wrong.Status, 1);
    EXPECT_EQ(wrong.Reply->Error, "no stream \"beta\": release, or development");
    // The file still holds the stream set just before, so a refused name is not stored.
    EXPECT_EQ(ReadHostFile(system_->Data() / "stream"), "release\n");
}

TEST_P(PersonRepoServe, InstallsASystemReleaseKeepingPreviousSystemsAsSet) {
    // A device running release 7 that kept 5 and 6.
    const fs::path partition = scratch_ / "var" / "system";
    WriteHostFile(partition / "images" / "5.img", "five");
    WriteHostFile(partition / "images" / "6.img", "six");
    // Version 7 runs and 5 and 6 are the previous systems, which fills `Keep` at 2. This must be
    // on the disk before `boot()`.
    WriteHostFile(partition / "system.json", R"({"Installed":true,"Running":{"Version":7,"Name":"seven","State":"running"},
        "Keep":2,"Images":[{"Version":7,"Name":"seven","State":"running"},{"Version":5,"Name":"five","State":"previous"},
        {"Version":6,"Name":"six","State":"previous"}]})");
    std::string image(3 << 20, '\0');
    // A fixed pattern gives the same 3 MiB on every run. The product is shifted before it is cut
    // to a byte: for i = 1, 2654435761 >> 11 is 1296111, whose low byte is 239.
    for (size_t i = 0; i < image.size(); i++) image[i] = char(i * 2654435761u >> 11);
    WriteHostFile(scratch_ / "src" / "system-8.img", image);
    // Four bytes longer than release 8, so the size in the status also tells which of the two
    // releases is offered.
    WriteHostFile(scratch_ / "src" / "system-9.img", image + "nine");
    zemRepo({"release", repo_.string(), (scratch_ / "src" / "system-8.img").string(), "--version", "8"});
    // A development release is not for this device's stream.
    zemRepo({"release", repo_.string(), (scratch_ / "src" / "system-9.img").string(), "--version", "9", "--stream",
             "development"});
    zemRepo({"publish", repo_.string()});
    boot();

    // Going from 2 to 1 deletes the older previous system at once: 5 goes and 6 stays. The running
    // version 7 doesn't count towards the number.
    auto keep = system_->Request({"system-keep", "1"});
    ASSERT_EQ(keep.Status, 0) << keep.Err;
    ASSERT_TRUE(keep.Reply && keep.Reply->System);
    EXPECT_EQ(keep.Reply->System->Keep, 1);
    EXPECT_FALSE(fs::exists(partition / "images" / "5.img"));
    EXPECT_TRUE(fs::exists(partition / "images" / "6.img"));
    // 17 is the first number above the limit of 16.
    auto tooMany = system_->Request({"system-keep", "17"});
    EXPECT_EQ(tooMany.Status, 1);
    ASSERT_TRUE(tooMany.Reply && tooMany.Reply->System);  // still the status
    EXPECT_EQ(tooMany.Reply->Error, "keep between 0 and 16 previous systems");

    ASSERT_EQ(system_->Apps({"check"}).Status, 0);
    auto status = system_->Request({"system"});
    ASSERT_TRUE(status.Reply && status.Reply->System) << status.Out << status.Err;
    ASSERT_TRUE(status.Reply->System->Latest);
    EXPECT_EQ(status.Reply->System->Latest->Version, 8);
    EXPECT_EQ(status.Reply->System->Size, int64_t(image.size()));

    auto update = system_->Request({"system-update"});
    ASSERT_EQ(update.Status, 0) << update.Err;
    EXPECT_EQ(ReadHostFile(partition / "images" / "8.img"), image);
    bool ready = false;
    // The new image is looked up by version, so the test doesn't depend on the order of the list.
    // It must be "ready", not "running", as the system takes it up only at a later start.
    for (const auto& i : update.Reply->System->Images) ready |= i.Version == 8 && i.State == "ready";
    EXPECT_TRUE(ready) << update.Out;
    EXPECT_TRUE(system_->Up().WaitForOutput("to try at the next start", interop::In(10s))) << system_->Out();
    // Nothing newer: a second update downloads nothing.
    const auto mtime = fs::last_write_time(partition / "images" / "8.img");
    EXPECT_EQ(system_->Apps({"system-update"}).Status, 0);
    // An unchanged modification time shows that the image wasn't written again, which comparing
    // its contents couldn't show.
    EXPECT_EQ(fs::last_write_time(partition / "images" / "8.img"), mtime);

    // On the development stream release 9 is offered.
    ASSERT_EQ(system_->Apps({"stream", "development"}).Status, 0);
    status = system_->Request({"system"});
    ASSERT_TRUE(status.Reply && status.Reply->System && status.Reply->System->Latest);
    EXPECT_EQ(status.Reply->System->Latest->Version, 9);
}

// The tests of this suite run only for the values listed here. With a single server, the name
// needs no look at the parameter.
INSTANTIATE_TEST_SUITE_P(Servers, PersonRepoServe, ::testing::Values(Server::RepoServe),
                         [](const auto&) { return "RepoServe"; });

}  // namespace
}  // namespace apps::testing
