#include "cmd/web/fetch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/web/loader.h"
#include "platform/http/testing/gzip.h"
#include "platform/http/testing/http_server.h"
#include "platform/http/testing/loopback_hooks.h"

namespace web {
namespace {

using platform::http::testing::Gzip;

namespace http = platform::http;
using http::testing::LoopbackHooks;
using http::testing::Server;
using http::testing::ServedRequest;

TEST(Normalise, AddressesAndTheirTexts) {
    struct Case {
        std::string typed;
        std::string text;  // the URL's text form, or the error's text
        bool ok;
    };
    const Case cases[] = {
        {"  example.com \t", "https://example.com/", true},
        {"\xc2\xa0" "example.com/a?b#c\xe3\x80\x80", "https://example.com/a?b#c", true},
        {"http://example.com/x", "http://example.com/x", true},
        {"HTTPS://Example.COM:8443/p", "https://example.com:8443/p", true},
        {"", "Type an address, like example.com.", false},
        {" \n\t ", "Type an address, like example.com.", false},
        {"ftp://example.com/file", "\"ftp://example.com/file\" isn't a web address.", false},
        {"https://", "\"https://\" isn't a web address.", false},
        {"http://exa mple.com", "\"http://exa mple.com\" isn't a web address.", false},
        {"a\"b\\c\x01", "\"https://a\\\"b\\\\c\\x01\" isn't a web address.", false},
    };
    for (const Case& c : cases) {
        auto a = normalise(c.typed);
        if (c.ok) {
            ASSERT_TRUE(a.has_value()) << c.typed << ": " << a.error().Message();
            EXPECT_EQ(a->text, c.text);
        } else {
            ASSERT_FALSE(a.has_value()) << c.typed << " gave " << a->text;
            EXPECT_EQ(a.error().Message(), c.text);
        }
    }
}

TEST(Size, DisplayTexts) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 bytes"},       {1023, "1023 bytes"},      {1024, "1 KB"},          {1048575, "1023 KB"},
        {1048576, "1.0 MB"},  {8388608, "8.0 MB"},        {1572864, "1.5 MB"},     {1048576ull * 5000, "5000.0 MB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(size(n), text) << n;
}

TEST(MediaType, ChoosesHowToRead) {
    const std::string html = "text/html; charset=iso-8859-1";
    const std::string upper = "Text/HTML";
    const std::string plain = "text/plain;charset=utf-8";
    const std::string image = "image/png";
    const std::string broken = "text html";
    EXPECT_EQ(mediaType(nullptr), "");
    EXPECT_EQ(mediaType(&html), "text/html");
    EXPECT_EQ(mediaType(&upper), "text/html");
    EXPECT_EQ(mediaType(&plain), "text/plain");
    EXPECT_EQ(mediaType(&image), "image/png");
    EXPECT_EQ(mediaType(&broken), "");

    const std::string page = "<title>T</title><p>caf\xe9</p>";  // Latin-1 bytes kept as they are
    struct Case {
        std::string type, body;
        Document want;
    };
    const Case cases[] = {
        {"text/html", page, {"T", {{BlockKind::Paragraph, 0, "caf\xe9"}}}},
        {"application/xhtml+xml", page, {"T", {{BlockKind::Paragraph, 0, "caf\xe9"}}}},
        {"", page, {"T", {{BlockKind::Paragraph, 0, "caf\xe9"}}}},
        {"text/plain", "  a <p>\n\nb\n", {"", {{BlockKind::Preformatted, 0, "  a <p>\n\nb\n"}}}},
        {"text/plain", "bad \xff", {"", {{BlockKind::Paragraph, 0, "This is text/plain, not a page to read."}}}},
        {"image/png", "\x89PNG", {"", {{BlockKind::Paragraph, 0, "This is image/png, not a page to read."}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(documentFor(c.type, c.body), c.want) << c.type << " " << c.body;
}

Server::Handler answer(std::string status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [=](const ServedRequest&, int conn, const platform::Signal&) { Server::Respond(conn, status, headers, body); };
}

// A server on loopback, a name for it and hooks over the host's sockets.
class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Server::Start("127.0.0.1");
        ASSERT_TRUE(s);
        server = std::move(*s);
        hooks = std::make_unique<LoopbackHooks>(
            std::map<std::string, std::vector<http::IPv4>>{{"site.test", {http::IPv4{{127, 0, 0, 1}}}}});
        auto c = http::Client::New({.timeLimit = kTimeLimit, .userAgent = std::string(kUserAgent), .hooks = hooks->Get()});
        ASSERT_TRUE(c);
        client = std::move(*c);
    }

    Address at(const std::string& path) {
        auto a = normalise(fmt::format("http://site.test:{}{}", server->Port(), path));
        EXPECT_TRUE(a);
        return *a;
    }

    AskNetwork allow = [this](std::string_view reason) {
        reasons.emplace_back(reason);
        return platform::Ok();
    };
    std::vector<std::string> reasons;
    std::unique_ptr<Server> server;
    std::unique_ptr<LoopbackHooks> hooks;
    std::unique_ptr<http::Client> client;
};

// "site.test · 200 OK · 12 bytes · not encrypted" without the time.
std::string withoutTime(const std::string& info) {
    const size_t last = info.rfind(" \u00b7 ");
    return info.substr(0, last);
}

TEST_F(FetchTest, PagesAndTheirStatusLines) {
    server->Handle("/page", answer("200 OK", "<title>Hi</title><h1>Head</h1><p>Body</p>", {{"Content-Type", "text/html"}}));
    server->Handle("/missing", answer("404 Not Found", "<p>No such page</p>", {{"Content-Type", "text/html"}}));
    server->Handle("/bare", answer("200 OK", "<p>no type</p>"));

    auto f = fetch(*client, allow, at("/page"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->document, (Document{"Hi", {{BlockKind::Heading, 1, "Head"}, {BlockKind::Paragraph, 0, "Body"}}}));
    EXPECT_EQ(withoutTime(f->info), "site.test \u00b7 200 OK \u00b7 41 bytes \u00b7 not encrypted");
    EXPECT_TRUE(f->info.ends_with(" s")) << f->info;
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], "To load site.test.");
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0].headers["user-agent"], "Zem-Web/0.1");

    auto missing = fetch(*client, allow, at("/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->document.blocks.at(0).text, "No such page");
    EXPECT_NE(missing->info.find("404 Not Found"), std::string::npos) << missing->info;

    auto bare = fetch(*client, allow, at("/bare"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->document.blocks.at(0).text, "no type");
}

TEST_F(FetchTest, ABodyIsReadUpToEightMegabytes) {
    std::string body = "<pre>";
    body.resize(9 << 20, 'x');
    server->Handle("/big", answer("200 OK", body, {{"Content-Type", "text/html"}}));
    auto f = fetch(*client, allow, at("/big"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_NE(f->info.find(" \u00b7 8.0 MB \u00b7 "), std::string::npos) << f->info;
    ASSERT_EQ(f->document.blocks.size(), 1u);
    EXPECT_EQ(f->document.blocks[0].text.size(), kBodyLimit - 5);
}

// `data` in gzip's form.
TEST_F(FetchTest, TheEightMegabytesAreOfTheDecodedBody) {
    // Some kilobytes on the wire that decode to 64 MiB: the page is cut at
    // 8 MiB of decoded text.
    std::string page = "<pre>";
    page.resize(64 << 20, 'x');
    const std::string wire = Gzip(page);
    ASSERT_LT(wire.size(), 1u << 20);
    server->Handle("/bomb", answer("200 OK", wire, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}));
    auto f = fetch(*client, allow, at("/bomb"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_NE(f->info.find(" \u00b7 8.0 MB \u00b7 "), std::string::npos) << f->info;
    ASSERT_EQ(f->document.blocks.size(), 1u);
    EXPECT_EQ(f->document.blocks[0].text.size(), kBodyLimit - 5);
}

TEST_F(FetchTest, AFailureSaysWhyBeforeTheAddress) {
    // A long address and a server whose one header line is 10 MB: the
    // reason comes first, where a status line cut at its window's width
    // still shows it.
    const std::string path = "/" + std::string(300, 'p');
    server->Handle(path, answer("200 OK", "body", {{"X-Huge", std::string(10 << 20, 'h')}}));
    auto failed = fetch(*client, allow, at(path));
    ASSERT_FALSE(failed);
    const std::string want = "Couldn't load site.test: http: a response header line is too large";
    EXPECT_EQ(failed.error().Message().substr(0, want.size()), want);
    EXPECT_TRUE(failed.error().Message().ends_with(" \u00b7 GET " + at(path).text)) << failed.error().Message();
}

TEST_F(FetchTest, FailuresAndTheirTexts) {
    const AskNetwork refuse = [](std::string_view) { return platform::Fail(platform::Error::New("refused")); };
    auto refused = fetch(*client, refuse, at("/page"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Web may not use the network.");
    EXPECT_TRUE(server->Requests().empty()) << "fetched without permission";

    auto closed = normalise("http://site.test:1/");
    ASSERT_TRUE(closed);
    auto failed = fetch(*client, allow, *closed);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("Couldn't load site.test: ")) << failed.error().Message();

    auto unknown = normalise("http://nowhere.test/");
    ASSERT_TRUE(unknown);
    failed = fetch(*client, allow, *unknown);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("Couldn't load nowhere.test: ")) << failed.error().Message();
}

// What a load shows, in order.
class Views {
public:
    LoadViews Get() {
        return {
            .setAddress = [this](std::string s) { add("address " + s); },
            .setStatus = [this](std::string s) { add("status " + s); },
            .setDocument = [this](Document d) { add("document " + (d.blocks.empty() ? "" : d.blocks[0].text)); },
        };
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void add(std::string s) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
    }
    std::mutex mu_;
    std::vector<std::string> seen_;
};

std::vector<std::string> withoutTimes(std::vector<std::string> lines) {
    for (auto& l : lines) {
        if (l.starts_with("status ") && l.ends_with(" s")) l = withoutTime(l);
    }
    return lines;
}

TEST_F(FetchTest, LoadShowsTheAddressThenTheResult) {
    server->Handle("/a", answer("200 OK", "<p>first</p>", {{"Content-Type", "text/html"}}));
    Views views;
    Loader loader(*client, allow, views.Get());
    loader.load("");
    loader.load("ftp://x");
    loader.load("  site.test:1/a ");  // nothing listens there
    loader.WaitIdle();
    loader.load(fmt::format("http://site.test:{}/a", server->Port()));
    loader.WaitIdle();
    const std::string host = fmt::format("site.test:{}", server->Port());
    const std::vector<std::string> seen = views.Seen();
    ASSERT_EQ(seen.size(), 9u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "status Type an address, like example.com.");
    EXPECT_EQ(seen[1], "status \"ftp://x\" isn't a web address.");
    EXPECT_EQ(seen[2], "address https://site.test:1/a");
    EXPECT_EQ(seen[3], "status Loading site.test\u2026");
    EXPECT_TRUE(seen[4].starts_with("status Couldn't load site.test: ")) << seen[4];
    EXPECT_EQ(seen[5], "address http://" + host + "/a");
    EXPECT_EQ(seen[6], "status Loading site.test\u2026");
    EXPECT_EQ(seen[7], "document first");
    EXPECT_EQ(withoutTimes({seen[8]})[0], "status site.test \u00b7 200 OK \u00b7 12 bytes \u00b7 not encrypted");
}

// A second load while one runs shows its "Loading" at once and waits; the
// fetches finish one after the other.
TEST_F(FetchTest, FetchesRunOneAtATime) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int inside = 0, most = 0;
    server->Handle("/slow", [&](const ServedRequest&, int conn, const platform::Signal&) {
        {
            std::unique_lock lock(mu);
            most = std::max(most, ++inside);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            --inside;
        }
        Server::Respond(conn, "200 OK", {{"Content-Type", "text/html"}}, "<p>slow</p>");
    });
    Views views;
    {
        Loader loader(*client, allow, views.Get());
        const std::string address = fmt::format("http://site.test:{}/slow", server->Port());
        loader.load(address);
        loader.load(address);
        {
            // Held until the first request is being answered: a second fetch
            // running beside it would be inside as well by then or soon after.
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return inside == 1; });
            release = true;
        }
        cv.notify_all();
    }  // waits for both fetches
    EXPECT_EQ(most, 1);
    const auto seen = views.Seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "document slow"), 2) << ::testing::PrintToString(seen);
    EXPECT_EQ(server->Requests().size(), 2u);
}

}  // namespace
}  // namespace web
