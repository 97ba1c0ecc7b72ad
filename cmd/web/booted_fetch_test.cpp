// Pages loaded inside a booted system: the permission asked of the network
// service, the request through its sockets over the user-mode network to
// servers on this machine's loopback (reached as the gateway 10.0.2.2).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/web/fetch.h"
#include "host/spawn/spawn.h"
#include "host/up/attach.h"
#include "host/up/system.h"
#include "host/wire/nic_spec.h"
#include "platform/http/testing/gzip.h"
#include "platform/http/testing/http_server.h"
#include "platform/http/testing/tls_server.h"
#include "sdk/zem/channel.h"

namespace web {
namespace {

using namespace std::chrono_literals;
namespace t = platform::http::testing;
using t::Server;

constexpr std::string_view manifestText = R"({"name":"web","title":"Web","permissions":["network"]})";

// A file that can't be opened gives an empty list, which fails the caller's comparison.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        // The time a fetch took varies: " · 0.1 s" is cut off.
        if (l.starts_with("status ") && l.ends_with(" s")) l = l.substr(0, l.rfind(" \u00b7 "));
        out.push_back(l);
    }
    return out;
}

class BootedFetch : public ::testing::Test {
protected:
    // Boots one system for the whole suite. The directory is made first because the system's root
    // and its attach socket both lie inside it.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<t::TempDir>(t::TempDir::Make().value());
        std::filesystem::create_directories(dir_->Path() + "/var");
        host::up::Options o{.Nics = {host::wire::ParseNicSpec("slirp").value()},
                            .Root = dir_->Path() + "/var",
                            .FilesAnswer = "deny",
                            .NetworkAnswer = "allow",
                            .PrintStatus = false,
                            .AttachPath = dir_->Path() + "/up.sock",
                            .NetworkProgram = ZEM_NETWORK_PROGRAM,
                            .FilesProgram = ZEM_FILES_PROGRAM};
        auto s = host::up::System::Boot(o);
        ASSERT_TRUE(s) << s.error().Message();
        system_ = std::move(*s);
        // The loads need a leased address, so the suite waits up to 20 s for one before the first
        // test runs.
        ASSERT_TRUE(system_->WaitUp(platform::After(20s))) << "no address leased";
    }
    static void TearDownTestSuite() {
        // The system goes before the directory that holds its root and its socket.
        system_.reset();
        dir_.reset();
    }

    // Loads `addresses` in the app and returns what it showed.
    std::vector<std::string> load(std::vector<std::string> addresses, const std::string& roots = "") {
        auto service = host::up::Attach(system_->AttachPath(), manifestText);
        // ASSERT macros need a function that returns void, so a failure here is recorded with
        // EXPECT and an empty list returned.
        EXPECT_TRUE(service) << service.error().Message();
        if (!service) return {};
        host::spawn::Program app{.Path = ZEM_WEB_FETCH_APP};
        // The app starts with two channel ends. Our end of each pair is closed when `closed`
        // leaves scope at the end of the round, so the app holds ends without a peer.
        for (int i = 0; i < 2; i++) {
            auto [ours, theirs] = zem::NewChannel().value();
            zem::OwnedHandle closed(ours);
            app.Handles.emplace_back(theirs);
        }
        const std::string out = dir_->Path() + "/shown";
        // The app's arguments are the output file, the extra roots, then the addresses. `roots` is
        // passed even when empty, so the addresses start at the third place either way.
        addresses.insert(addresses.begin(), {out, roots});
        host::spawn::StartupMessage m{.Args = addresses, .Names = {"network"}};
        m.Attached.push_back(std::move(*service));
        app.Message = std::move(m);
        auto process = host::spawn::Spawn(std::move(app));
        EXPECT_TRUE(process) << process.error().Message();
        if (!process) return {};
        auto status = process->Wait(60s);
        EXPECT_TRUE(status && *status == 0);
        // Read after the wait for the app's exit. A bad exit status is recorded but doesn't return
        // early, so the comparison still shows how far the app got.
        return lines(out);
    }

    static inline std::unique_ptr<t::TempDir> dir_;
    static inline std::unique_ptr<host::up::System> system_;
};

TEST_F(BootedFetch, PagesOverHTTPWithGzipAndAnErrorPage) {
    auto server = Server::Start("127.0.0.1").value();
    // 3041 bytes: 20 for the title, 14 for the heading (its Ü takes two) and 3007 for the
    // paragraph. `size` rounds down and gives "2 KB".
    const std::string page = "<title>Plain</title><h2>Über</h2><p>" + std::string(3000, 'z') + "</p>";
    server->Handle("/page.html", [&](const t::ServedRequest& req, int conn, const platform::Signal&) {
        // Compresses when the request offers gzip. The status line expected below still has the
        // size of `page` itself, so the count must be of decoded bytes.
        const bool gz = req.Headers.contains("accept-encoding") && req.Headers.at("accept-encoding").find("gzip") != std::string::npos;
        std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "text/html; charset=utf-8"}};
        if (gz) h.emplace_back("Content-Encoding", "gzip");
        Server::Respond(conn, "200 OK", h, gz ? t::Gzip(page) : page);
    });
    const std::string at = fmt::format("10.0.2.2:{}", server->Port());
    const auto shown = load({"http://" + at + "/page.html", "http://" + at + "/nothing"});
    // A block line holds the BlockKind's number and the text: 1 heading, 0 paragraph, 3
    // preformatted. The 404 body's 13 bytes are "no such page" and a line feed, which is why an
    // empty line follows it.
    const std::vector<std::string> want = {
        "address http://" + at + "/page.html",
        "status Loading 10.0.2.2\u2026",
        "title Plain",
        "block 1 Über",
        "block 0 " + std::string(3000, 'z'),
        "status 10.0.2.2 \u00b7 200 OK \u00b7 " + size(page.size()) + " \u00b7 not encrypted",
        "address http://" + at + "/nothing",
        "status Loading 10.0.2.2\u2026",
        // The test server's 404 page is plain text: one preformatted block.
        "title ",
        "block 3 no such page",
        "",
        "status 10.0.2.2 \u00b7 404 Not Found \u00b7 13 bytes \u00b7 not encrypted",
    };
    EXPECT_EQ(shown, want);
    ASSERT_FALSE(server->Requests().empty());
    EXPECT_EQ(server->Requests()[0].Headers["user-agent"], "Zem-Web/0.1");
}

TEST_F(BootedFetch, PagesOverHTTPSWithHTTP2) {
    if (!t::Installed("nghttpd") || !t::Installed("openssl")) GTEST_SKIP() << "nghttpd or openssl missing";
    auto ca = t::LocalCA::Make(dir_->Path(), "web test CA");
    ASSERT_TRUE(ca) << ca.error().Message();
    // Issued for the gateway's address, because that is the host in the URL the certificate is
    // checked against.
    auto pair = ca->Issue("site", {"10.0.2.2"});
    ASSERT_TRUE(pair) << pair.error().Message();
    const std::string docroot = dir_->Path() + "/docroot";
    std::filesystem::create_directories(docroot);
    // The stream is a temporary, so the file is closed and complete when the statement ends,
    // before the server starts. Its 36 bytes are 21 of title and 15 of paragraph.
    std::ofstream(docroot + "/index.html") << "<title>Secure</title><p>over TLS</p>";
    auto server = t::StartNghttpd(docroot, *pair);
    ASSERT_TRUE(server) << server.error().Message();
    const std::string roots = dir_->Path() + "/roots.pem";
    // Passed to the app as its extra roots: the CA was made a moment ago, so no built-in list of
    // roots could contain it.
    std::ofstream(roots) << ca->CertPEM();
    const std::string at = fmt::format("10.0.2.2:{}", (*server)->Port());
    const auto shown = load({at + "/index.html"}, roots);
    const std::vector<std::string> want = {
        "address https://" + at + "/index.html",
        "status Loading 10.0.2.2\u2026",
        "title Secure",
        "block 0 over TLS",
        "status 10.0.2.2 \u00b7 200 OK \u00b7 36 bytes \u00b7 encrypted",
    };
    EXPECT_EQ(shown, want);
}

}  // namespace
}  // namespace web
