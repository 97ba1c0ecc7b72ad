// The servers the update tests put in front of a repository, checked from
// this machine with curl before any device relies on them: `zem repo
// serve`'s certificate is valid for the address a booted system reaches this
// machine by; the hostile server answers as it is told, change by change;
// Debian's nginx serves the public tree byte for byte.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/repo/files.h"
#include "host/repo/repository.h"
#include "host/testing/netns.h"
#include "tests/apps/testing/hostile_repo.h"
#include "tests/apps/testing/nginx.h"
#include "tests/apps/testing/tls.h"
#include "tests/interop/piped_process.h"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Misbehaviour::Act;

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::string fileText(const fs::path& p) {
    auto b = repo::ReadFile(p);
    EXPECT_TRUE(b) << p;
    return b ? text(*b) : "";
}

// One curl request; the body, the status (or 0 when none came) and curl's
// exit status.
struct Fetched {
    std::string Body;
    int Code = 0;
    int Exit = -1;
};

// `extra` goes before the address (limits, --connect-to).
Fetched curl(const fs::path& ca, const std::string& url, const std::string& extra = "") {
    const fs::path out = fs::temp_directory_path() / fmt::format("zem-curl-{}", ::getpid());
    auto r = host::testing::Run(fmt::format("curl -s --cacert {} -o {} -w '%{{http_code}}' {} '{}'", ca.string(),
                                            out.string(), extra, url));
    Fetched f{fs::exists(out) ? fileText(out) : "", std::atoi(r.Output.c_str()), r.Status};
    fs::remove(out);
    return f;
}

// A repository made with the tools: one app, published, and the tls folder
// `zem repo serve` makes.
class Servers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zem-repo-servers-XXXXXX").string();
        scratch_ = ::mkdtemp(tmpl.data());
        repository_ = std::make_unique<repo::Repository>(scratch_ / "repo");
        ASSERT_TRUE(repository_->Keygen());
        ASSERT_TRUE(repository_->Init());
        addApp("hello", "version 1");
        ASSERT_TRUE(repository_->Publish());
    }
    void TearDown() override { fs::remove_all(scratch_); }

    void addApp(const std::string& name, const std::string& body) {
        const fs::path folder = scratch_ / "apps" / name;
        fs::create_directories(folder);
        ASSERT_TRUE(repo::WriteFile(folder / "manifest.json", fmt::format(R"({{"name":"{}"}})", name)));
        ASSERT_TRUE(repo::WriteFile(folder / name, body, 0755));
        ASSERT_TRUE(repository_->Add(folder, ""));
    }
    fs::path dir() const { return repository_->Dir(); }
    fs::path pub() const { return repository_->Public(); }
    fs::path ca() const { return AuthorityOf(dir()); }
    // A file of the public tree, by its path below it.
    std::string published(const std::string& path) const { return fileText(pub() / path); }
    // The path of the one package in the tree.
    std::string packagePath() const {
        for (const auto& e : fs::directory_iterator(pub() / "apps")) return "apps/" + e.path().filename().string();
        return "";
    }

    fs::path scratch_;
    std::unique_ptr<repo::Repository> repository_;
};

TEST_F(Servers, RepoServeCertificateIsValidForTheGuestsAddressAndAnOldOneIsRemade) {
    // A tls folder from before: the authority, and a server certificate for
    // 127.0.0.1 alone.
    const fs::path tls = dir() / "tls";
    fs::create_directories(tls);
    const std::string makeOld = fmt::format(
        "cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj /CN=old && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
        "server.key -out server.csr -subj /CN=127.0.0.1 && echo subjectAltName=IP:127.0.0.1 > old.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 "
        "-extfile old.ext",
        tls.string());
    ASSERT_EQ(host::testing::Run("(" + makeOld + ") 2>&1").Status, 0);
    const std::string authority = fileText(tls / "ca.pem");

    auto serve = interop::PipedProcess::Start({"python3", SERVE_SCRIPT, dir().string(), "0"}).value();
    ASSERT_TRUE(serve->WaitForOutput("/ (trust", interop::In(60s))) << serve->Err();
    const std::string& line = serve->Out();
    const auto at = line.find("127.0.0.1:") + 10;
    const int port = std::atoi(line.c_str() + at);
    ASSERT_GT(port, 0) << line;

    // The same authority still signs it, so whoever trusted it goes on.
    EXPECT_EQ(fileText(tls / "ca.pem"), authority);
    const std::string url = fmt::format("https://10.0.2.2:{}/timestamp.json", port);
    auto asGuest = curl(ca(), url, fmt::format("--connect-to 10.0.2.2:{0}:127.0.0.1:{0}", port));
    EXPECT_EQ(asGuest.Exit, 0);
    EXPECT_EQ(asGuest.Code, 200);
    EXPECT_EQ(asGuest.Body, published("timestamp.json"));
    auto local = curl(ca(), fmt::format("https://localhost:{}/1.root.json", port));
    EXPECT_EQ(local.Body, published("1.root.json"));
}

TEST_F(Servers, HostileRepoAnswersAsTold) {
    auto hostile = HostileRepo::Start(dir(), scratch_).value();
    const std::string oldTimestamp = published("timestamp.json");
    ASSERT_TRUE(hostile->Snapshot("v1"));
    addApp("hello", "version 2");
    ASSERT_TRUE(repository_->Publish());
    ASSERT_NE(published("timestamp.json"), oldTimestamp);

    struct Case {
        std::string Name;
        std::string Path;     // the rule's path
        Misbehaviour Rule;
        std::string Fetch;    // the path fetched
        int Code;             // the status, 0: none
        std::string Body;     // the body wanted, when the status is 200
        std::string Limits;   // curl's limits
        int Exit = 0;         // curl's exit status
    };
    const std::vector<Case> cases = {
        {"pass", "timestamp.json", {}, "timestamp.json", 200, published("timestamp.json")},
        {"an older copy", "timestamp.json", {.Kind = Kind::Replay, .Snapshot = "v1"}, "timestamp.json", 200,
         oldTimestamp},
        {"another file's bytes", "timestamp.json", {.Kind = Kind::Swap, .From = "1.root.json"}, "timestamp.json",
         200, published("1.root.json")},
        {"another file as it was", "2.snapshot.json", {.Kind = Kind::Swap, .Snapshot = "v1", .From = "1.snapshot.json"},
         "2.snapshot.json", 200, fileText(scratch_ / "snapshots" / "v1" / "1.snapshot.json")},
        {"the test's bytes", "apps/x.tar", {.Kind = Kind::Bytes, .Bytes = {'a', 'b', 0, 'c'}}, "apps/x.tar", 200,
         std::string("ab\0c", 4)},
        {"forbidden", "timestamp.json", {.Kind = Kind::Status, .Code = 403}, "timestamp.json", 403, ""},
        {"server error", "timestamp.json", {.Kind = Kind::Status, .Code = 500}, "timestamp.json", 500, ""},
        {"every path", "*", {.Kind = Kind::Status, .Code = 404}, "1.root.json", 404, ""},
        // A length far beyond what the client takes is refused from the header.
        {"endless, a terabyte said", "*", {.Kind = Kind::Endless, .Declare = int64_t(1) << 40}, "1.root.json", 200,
         "", "--max-filesize 1000000", 63},
        {"endless, no length", "*", {.Kind = Kind::Endless}, "1.root.json", 200, "", "--max-time 1", 28},
        {"a byte a second", "*", {.Kind = Kind::Drip}, "timestamp.json", 200, "", "--max-time 1", 28},
        {"no answer", "*", {.Kind = Kind::Stall}, "timestamp.json", 0, "", "--max-time 1", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(hostile->Clear());
        ASSERT_TRUE(hostile->Serve(c.Path, c.Rule));
        auto got = curl(ca(), hostile->URL() + "/" + c.Fetch, c.Limits);
        EXPECT_EQ(got.Exit, c.Exit);
        EXPECT_EQ(got.Code, c.Code);
        if (c.Exit == 0 && c.Code == 200) {
            EXPECT_EQ(got.Body, c.Body);
        }
        if (c.Rule.Kind == Kind::Endless && c.Rule.Declare == 0) {
            EXPECT_GT(got.Body.size(), 1u << 20);
        }
        if (c.Rule.Kind == Kind::Drip) {
            EXPECT_LE(got.Body.size(), 3u);
        }
    }

    // A path's own rule wins over the rule for every path; the others are
    // served as told for every path.
    ASSERT_TRUE(hostile->Clear());
    ASSERT_TRUE(hostile->Requests());
    ASSERT_TRUE(hostile->Serve("*", {.Kind = Kind::Status, .Code = 500}));
    ASSERT_TRUE(hostile->Serve("timestamp.json", {}));
    EXPECT_EQ(curl(ca(), hostile->URL() + "/timestamp.json").Body, published("timestamp.json"));
    EXPECT_EQ(curl(ca(), hostile->URL() + "/1.root.json").Code, 500);
    EXPECT_EQ(hostile->Requests().value(), std::vector<std::string>({"timestamp.json", "1.root.json"}));
}

TEST_F(Servers, HostileRepoStallsOneRequestAndGoesOnAnsweringOthersUntilReleased) {
    auto hostile = HostileRepo::Start(dir(), scratch_).value();
    ASSERT_TRUE(hostile->Serve(packagePath(), {.Kind = Kind::Stall}));
    auto stalled = interop::PipedProcess::Start({"curl", "-sS", "--cacert", ca().string(), "--max-time", "100",
                                                 "-w", "%{http_code}", hostile->URL() + "/" + packagePath()})
                       .value();
    ASSERT_TRUE(hostile->WaitForRequest(packagePath()));
    // The stalled request holds up nobody else.
    EXPECT_EQ(curl(ca(), hostile->URL() + "/timestamp.json").Body, published("timestamp.json"));
    ASSERT_TRUE(hostile->Release());
    // Released, the connection closes without an answer (curl: empty reply).
    EXPECT_EQ(stalled->Finish(interop::In(20s)).value(), 52) << stalled->Err();
    EXPECT_FALSE(hostile->WaitForRequest("never.json", 0.2));
}

TEST_F(Servers, NginxServesThePublicTree) {
    if (!NginxServer::Installed()) GTEST_SKIP() << "nginx is not installed (./zem test installs Debian's nginx)";
    auto nginx = NginxServer::Start(dir(), scratch_).value();
    const std::vector<std::string> paths = {"timestamp.json", "1.root.json", "1.snapshot.json", "1.apps.json",
                                            packagePath()};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto got = curl(ca(), nginx->URL() + "/" + path);
        EXPECT_EQ(got.Code, 200) << nginx->Log();
        EXPECT_EQ(got.Body, published(path));
    }
    EXPECT_EQ(curl(ca(), nginx->URL() + "/2.root.json").Code, 404);
    // The name a system on the user-mode network uses.
    auto asGuest = curl(ca(), nginx->GuestURL() + "/timestamp.json",
                        fmt::format("--connect-to 10.0.2.2:{0}:127.0.0.1:{0}", nginx->Port()));
    EXPECT_EQ(asGuest.Exit, 0);
    EXPECT_EQ(asGuest.Body, published("timestamp.json"));
    // Nothing of nginx's own went outside the scratch folder.
    EXPECT_TRUE(fs::exists(scratch_ / "nginx" / "nginx.pid"));
}

}  // namespace
}  // namespace apps::testing
