// The apps protocol against the real service, with no repository reachable:
// who may connect, bad requests, the app list before any check, the stream
// setting, removing, and the system operations on a file service that runs
// from development media.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "sdk/apps/apps.h"
#include "sdk/zem/channel.h"
#include "tests/apps/app_fixture.h"
#include "tests/apps/running_apps.h"

namespace apps::testing {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// These tests send the service JSON requests over a client channel and check the exact replies,
// the log lines and the files on the host. The fixture starts a file service on a temporary
// directory, then the application service with one image app, "web", and then connects as an app
// whose manifest holds the "apps" permission. Each request is one message answered by one message,
// so a test reads a reply before it sends the next request. A derived fixture changes only the
// state file that the file service finds when it starts, and repeats the system operations there.
constexpr std::string_view storeManifest = R"({"name":"store","permissions":["apps"]})";

// The file service's system partition as it starts: installed (so that
// updates can be tried on this machine), or as on development media.
host::files::ServiceOptions partition(const host::files::testing::TempDir& dir, bool installed) {
    // This runs while the argument for `files_` is being built, so the state file is on disk
    // before the file service is constructed. For an installed system nothing is written.
    if (!installed)
        WriteHostFile(fs::path(dir.Path()) / "var" / "system" / "system.json",
                      R"({"Installed":false,"Running":{"Version":0,"Name":"development","State":"running"},)"
                      R"("Keep":1,"Images":[]})");
    return {.Root = dir.Path() + "/var"};
}

class AppsProtocol : public ::testing::Test {
protected:
    // `files_` is built from `dir_`, so `dir_` has to stay declared before it: members are
    // initialised in the order of declaration, and destroyed in reverse, which also keeps the
    // directory until the services are gone.
    explicit AppsProtocol(bool installed = true) : files_(partition(dir_, installed)) {}
    void SetUp() override {
        ASSERT_TRUE(files_.Ok()) << files_.Error();
        const auto key = repo::Signer::Generate().value();
        const auto web = SignedApp(key, "web", Bytes("exe"), R"({"name":"web","title":"Web","permissions":["network"]})");
        apps_ = RunningApps::Start(files_, {.Image = std::vector{ImagePackage{"web", PackageOf(web)}}, .Clients = true})
                    .value();
        // Takes the start-up registry message off the channel. A later NextRegistry() in a test
        // then returns the message caused by that test's own request.
        ASSERT_TRUE(apps_->NextRegistry());
        client_ = apps_->Connect(storeManifest).value();
    }
    // One request's reply, as text.
    std::string call(std::string_view request) {
        // Requests carry no number, so a reply belongs to a request only by order. A missing reply
        // is recorded as a failure and gives an empty text.
        EXPECT_TRUE(zem::Write(client_.Get(), request));
        auto reply = NextMessage(client_.Get(), 10s);
        EXPECT_TRUE(reply) << reply.error().Message();
        return reply ? reply->Text : "";
    }
    Reply decoded(std::string_view request) { return platform::json::Unmarshal<Reply>(call(request)).value(); }
    // The root given to the file service is `var` inside `dir_`, so the service's own files are
    // found on the host below that folder.
    fs::path data() const { return fs::path(dir_.Path()) / "var" / "users" / "ann" / "data" / "apps"; }

    host::files::testing::TempDir dir_;
    host::files::testing::LocalService files_;
    std::unique_ptr<RunningApps> apps_;
    zem::OwnedHandle client_;
};

TEST_F(AppsProtocol, OnlyAppsWithThePermissionAreServed) {
    // A manifest without the permission and a text that is no manifest at all must be refused in
    // the same way.
    for (std::string_view manifest : {std::string_view(R"({"name":"notes"})"), std::string_view("not a manifest")}) {
        SCOPED_TRACE(manifest);
        auto refused = apps_->Connect(manifest).value();
        // Closed without a word.
        auto next = NextMessage(refused.Get(), 10s);
        ASSERT_FALSE(next);
        // A timeout would also leave `next` without a value, so the kind of error is what proves
        // that the service closed the channel.
        EXPECT_TRUE(next.error().Is(zem::ErrPeerClosed)) << next.error().Message();
    }
    // The accepting goes on.
    EXPECT_EQ(decoded(R"({"op":"list"})").Apps.size(), 1u);
}

TEST_F(AppsProtocol, RepliesToEachRequest) {
    const struct {
        const char* Request;
        const char* Reply;
    } cases[] = {
        // Before any check there is no repository view: the installed apps only.
        {R"({"op":"list"})",
         R"({"apps":[{"name":"web","title":"Web","installed":"image","bundled":true,"permissions":["network"]}],"stream":"release"})"},
        {"hello", R"({"error":"a bad request"})"},
        {R"({"op":"update"})",
         R"({"error":"no such request \"update\"","apps":[{"name":"web","title":"Web","installed":"image","bundled":true,"permissions":["network"]}],"stream":"release"})"},
        {R"({"op":"remove","name":"notes"})",
         R"({"error":"notes isn't installed","apps":[{"name":"web","title":"Web","installed":"image","bundled":true,"permissions":["network"]}],"stream":"release"})"},
        {R"({"op":"stream","name":"beta"})",
         R"({"error":"no stream \"beta\": release, or development","apps":[{"name":"web","title":"Web","installed":"image","bundled":true,"permissions":["network"]}],"stream":"release"})"},
        {R"({"op":"stream"})",
         R"({"apps":[{"name":"web","title":"Web","installed":"image","bundled":true,"permissions":["network"]}],"stream":"release"})"},
    };
    // All the requests share one connection, so each row also shows that the errors before it did
    // not end the conversation. Whole texts are compared, which pins the order of the keys and the
    // absence of "error" on success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Request);
        EXPECT_EQ(call(c.Request), c.Reply);
    }
    // Neither the unknown name nor the request without a name may create the setting's file.
    // Without that file the stream is "release".
    EXPECT_FALSE(fs::exists(data() / "stream"));
    // The line is made of the client's name, the operation and the app's name. This request names
    // no app, which leaves the space before the colon.
    EXPECT_TRUE(apps_->Err().WaitFor(R"(apps: store's update : no such request "update")"));
    EXPECT_TRUE(apps_->Err().WaitFor("apps: store's remove notes: notes isn't installed"));
}

TEST_F(AppsProtocol, TheStreamIsReadAfreshFromItsFile) {
    EXPECT_EQ(decoded(R"({"op":"stream","name":"development"})").Stream, "development");
    EXPECT_EQ(ReadHostFile(data() / "stream"), "development\n");
    EXPECT_TRUE(apps_->Out().WaitFor("apps: following the development stream"));
    const struct {
        const char* File;
        const char* Stream;
    } cases[] = {
        {"\n\n  development \n\n", "development"},
        {"Development\n", "release"},
        {"beta", "release"},
        {"", "release"},
    };
    // The file is rewritten behind the running service. The setting made above was "development",
    // so a service that remembered it would fail at the second row. Blank space around the word is
    // ignored, its case is not, and other text counts as "release".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        WriteHostFile(data() / "stream", c.File);
        EXPECT_EQ(decoded(R"({"op":"list"})").Stream, c.Stream);
    }
}

TEST_F(AppsProtocol, RemovingAnAppSendsTheRegistry) {
    const Reply reply = decoded(R"({"op":"remove","name":"web"})");
    EXPECT_EQ(reply.Error, "");
    EXPECT_TRUE(reply.Apps.empty());
    // SetUp() has read the first registry message, so this one was sent because of the removal.
    auto registry = apps_->NextRegistry();
    ASSERT_TRUE(registry);
    EXPECT_EQ(*registry, "[]");
    EXPECT_FALSE(fs::exists(data() / "apps" / "web"));
}

TEST_F(AppsProtocol, ASystemUpdateRefreshesTheRepositoryView) {
    const Reply reply = decoded(R"({"op":"system-update"})");
    // The check for updates fails here, yet the reply still carries the system's status beside the
    // error. `Latest` stays unset because no repository view was obtained.
    EXPECT_EQ(reply.Error, "checking for updates: no trusted root is built in");
    ASSERT_TRUE(reply.System);
    EXPECT_TRUE(reply.System->Installed);
    EXPECT_FALSE(reply.System->Latest);
    EXPECT_TRUE(apps_->Err().WaitFor("apps: system-update: checking for updates: no trusted root is built in"));
}

class FromDevelopmentMedia : public AppsProtocol {
protected:
    // The `false` reaches partition() through the base class, and SetUp() then runs unchanged.
    FromDevelopmentMedia() : AppsProtocol(false) {}
};

TEST_F(FromDevelopmentMedia, SystemOperations) {
    const struct {
        const char* Request;
        const char* Error;
    } cases[] = {
        {R"({"op":"system"})", ""},
        {R"({"op":"system-keep","count":17})", "keep between 0 and 16 previous systems"},
        {R"({"op":"system-keep","count":-1})", "keep between 0 and 16 previous systems"},
        {R"({"op":"system-keep","count":16})", ""},
        {R"({"op":"system-keep"})", ""},
        // No repository request is made: none is reachable here, and the
        // answer comes at once.
        {R"({"op":"system-update"})",
         "Zem isn't installed here: started from a CD, a USB stick or a development image, it has no system "
         "partition to update"},
    };
    // The rows run in order on one system and build on each other: 17 and -1 lie just outside the
    // range, 16 is its upper end, and the request without a count comes after 16 was accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Request);
        const Reply reply = decoded(c.Request);
        EXPECT_EQ(reply.Error, c.Error);
        ASSERT_TRUE(reply.System);  // the status, with an error too
        EXPECT_EQ(reply.System->Channel, "release");
        // "web" is installed here too, but replies to system operations leave out the app list.
        EXPECT_TRUE(reply.Apps.empty());
    }
    // A missing count is taken as 0. Had that request been ignored, the 16 accepted before it
    // would still stand.
    EXPECT_EQ(decoded(R"({"op":"system"})").System->Keep, 0);
}

}  // namespace
}  // namespace apps::testing
