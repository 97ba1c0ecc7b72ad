/*
 * Checks page loading from the typed address to the lines a window would show, without booting a
 * system. The first tests call the text functions directly; the FetchTest ones run `fetch` and
 * `Loader` against an HTTP server on loopback, reached under the made-up name site.test through
 * hooks given to the client. Views records the loader's callbacks as lines, so that their order
 * can be compared. Times vary from run to run and are cut off before a comparison.
 */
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

// Surrounding white space is dropped, a missing scheme becomes https, scheme and host are
// lower-cased and a bare host gets the path "/". Empty input gets a hint; other refused input is
// quoted back.
TEST(Normalise, AddressesAndTheirTexts) {
    struct Case {
        std::string Typed;
        std::string Text;  // the URL's text form, or the error's text
        bool Ok;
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
        auto a = normalise(c.Typed);
        if (c.Ok) {
            // Stops the test before `a->Text` is read from an error.
            ASSERT_TRUE(a.has_value()) << c.Typed << ": " << a.error().Message();
            EXPECT_EQ(a->Text, c.Text);
        } else {
            ASSERT_FALSE(a.has_value()) << c.Typed << " gave " << a->Text;
            EXPECT_EQ(a.error().Message(), c.Text);
        }
    }
}

TEST(Size, DisplayTexts) {
    // Both sides of each change of unit are covered: 1023 and 1024, 1048575 and 1048576. 1572864
    // is one and a half times 1048576. The last product, 5242880000, doesn't fit in 32 bits, hence
    // the ull; it also shows that MB is the largest unit.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 bytes"},       {1023, "1023 bytes"},      {1024, "1 KB"},          {1048575, "1023 KB"},
        {1048576, "1.0 MB"},  {8388608, "8.0 MB"},        {1572864, "1.5 MB"},     {1048576ull * 5000, "5000.0 MB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(size(n), text) << n;
}

TEST(MediaType, ChoosesHowToRead) {
    // Named strings, because MediaType takes a pointer; null stands for a response without the
    // header.
    const std::string html = "text/html; charset=iso-8859-1";
    const std::string upper = "Text/HTML";
    const std::string plain = "text/plain;charset=utf-8";
    const std::string image = "image/png";
    const std::string broken = "text html";
    EXPECT_EQ(MediaType(nullptr), "");
    EXPECT_EQ(MediaType(&html), "text/html");
    EXPECT_EQ(MediaType(&upper), "text/html");
    EXPECT_EQ(MediaType(&plain), "text/plain");
    EXPECT_EQ(MediaType(&image), "image/png");
    EXPECT_EQ(MediaType(&broken), "");

    const std::string page = "<title>T</title><p>caf\xe9</p>";  // Latin-1 bytes kept as they are
    struct Case {
        std::string Type, Body;
        Document Want;
    };
    // The first three bodies hold a byte that isn't valid UTF-8 and are still read, since HTML
    // types and the empty type skip that check. For text/plain the same kind of byte leads to the
    // sentence instead, while a valid body keeps its spaces, tags and line feeds as typed.
    const Case cases[] = {
        {"text/html", page, {"T", {{BlockKind::Paragraph, 0, "caf\xe9"}}}},
        {"application/xhtml+xml", page, {"T", {{BlockKind::Paragraph, 0, "caf\xe9"}}}},
        {"", page, {"T", {{BlockKind::Paragraph, 0, "caf\xe9"}}}},
        {"text/plain", "  a <p>\n\nb\n", {"", {{BlockKind::Preformatted, 0, "  a <p>\n\nb\n"}}}},
        {"text/plain", "bad \xff", {"", {{BlockKind::Paragraph, 0, "This is text/plain, not a page to read."}}}},
        {"image/png", "\x89PNG", {"", {{BlockKind::Paragraph, 0, "This is image/png, not a page to read."}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(DocumentFor(c.Type, c.Body), c.Want) << c.Type << " " << c.Body;
}

Server::Handler answer(std::string status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Captures by copy: the server keeps the handler and calls it after `answer` has returned and
    // its parameters are gone.
    return [=](const ServedRequest&, int conn, const platform::Signal&) { Server::Respond(conn, status, headers, body); };
}

// A server on loopback, a name for it and hooks over the host's sockets.
class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Server::Start("127.0.0.1");
        ASSERT_TRUE(s);
        server_ = std::move(*s);
        hooks_ = std::make_unique<LoopbackHooks>(
            std::map<std::string, std::vector<http::IPv4>>{{"site.test", {http::IPv4{{127, 0, 0, 1}}}}});
        // Built here and not with NewClient, which has no way to pass hooks; the time limit and
        // the user agent are the same ones.
        auto c = http::Client::New({.TimeLimit = fetchTimeLimit, .UserAgent = std::string(defaultUserAgent), .Hooks = hooks_->Get()});
        ASSERT_TRUE(c);
        client_ = std::move(*c);
    }

    Address at(const std::string& path) {
        // The scheme is spelled out because `normalise` would otherwise choose https, and this
        // server speaks plain HTTP.
        auto a = normalise(fmt::format("http://site.test:{}{}", server_->Port(), path));
        EXPECT_TRUE(a);
        return *a;
    }

    // Grants each request and notes the reason, so a test can check how often and with what words
    // the user was asked.
    AskNetwork allow_ = [this](std::string_view reason) {
        reasons_.emplace_back(reason);
        return platform::Ok();
    };
    std::vector<std::string> reasons_;
    // Members are destroyed in reverse order: the client goes first, then the hooks it was built
    // with, then the server.
    std::unique_ptr<Server> server_;
    std::unique_ptr<LoopbackHooks> hooks_;
    std::unique_ptr<http::Client> client_;
};

// "site.test · 200 OK · 12 bytes · not encrypted" without the time.
std::string withoutTime(const std::string& info) {
    // The time is the last field, so cutting at the last separator removes just that. Text without
    // a separator comes back whole, as rfind then gives npos.
    const size_t last = info.rfind(" \u00b7 ");
    return info.substr(0, last);
}

TEST_F(FetchTest, PagesAndTheirStatusLines) {
    server_->Handle("/page", answer("200 OK", "<title>Hi</title><h1>Head</h1><p>Body</p>", {{"Content-Type", "text/html"}}));
    server_->Handle("/missing", answer("404 Not Found", "<p>No such page</p>", {{"Content-Type", "text/html"}}));
    server_->Handle("/bare", answer("200 OK", "<p>no type</p>"));

    auto f = fetch(*client_, allow_, at("/page"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Document, (Document{"Hi", {{BlockKind::Heading, 1, "Head"}, {BlockKind::Paragraph, 0, "Body"}}}));
    // 17 bytes of title, 13 of heading and 11 of paragraph make 41.
    EXPECT_EQ(withoutTime(f->Info), "site.test \u00b7 200 OK \u00b7 41 bytes \u00b7 not encrypted");
    EXPECT_TRUE(f->Info.ends_with(" s")) << f->Info;
    // One fetch asks once and sends one request.
    ASSERT_EQ(reasons_.size(), 1u);
    EXPECT_EQ(reasons_[0], "To load site.test.");
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0].Headers["user-agent"], "Zem-Web/0.1");

    // The server's error page counts as a loaded page: the fetch succeeds and the status line
    // carries the 404.
    auto missing = fetch(*client_, allow_, at("/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Document.Blocks.at(0).Text, "No such page");
    EXPECT_NE(missing->Info.find("404 Not Found"), std::string::npos) << missing->Info;

    // The handler for this path sends no Content-Type, so the body is read as HTML: the text comes
    // out without its tags.
    auto bare = fetch(*client_, allow_, at("/bare"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Document.Blocks.at(0).Text, "no type");
}

TEST_F(FetchTest, ABodyIsReadUpToEightMegabytes) {
    std::string body = "<pre>";
    // The size includes the five bytes of "<pre>", so the body is exactly 9 MiB, one more than the
    // limit.
    body.resize(9 << 20, 'x');
    server_->Handle("/big", answer("200 OK", body, {{"Content-Type", "text/html"}}));
    auto f = fetch(*client_, allow_, at("/big"));
    ASSERT_TRUE(f) << f.error().Message();
    // The size shown is what was read, not what the server sent.
    EXPECT_NE(f->Info.find(" \u00b7 8.0 MB \u00b7 "), std::string::npos) << f->Info;
    ASSERT_EQ(f->Document.Blocks.size(), 1u);
    // 8388608 bytes are read and five of them are the tag, leaving 8388603 of text. The missing
    // end tag doesn't lose the block.
    EXPECT_EQ(f->Document.Blocks[0].Text.size(), bodyLimitBytes - 5);
}

// `data` in gzip's form.
TEST_F(FetchTest, TheEightMegabytesAreOfTheDecodedBody) {
    // Some kilobytes on the wire that decode to 64 MiB: the page is cut at
    // 8 MiB of decoded text.
    std::string page = "<pre>";
    page.resize(64 << 20, 'x');
    const std::string wire = Gzip(page);
    // The test rests on this: with less than 1 MiB on the wire, a limit counted in compressed
    // bytes would never be reached and the whole 64 MiB would be decoded.
    ASSERT_LT(wire.size(), 1u << 20);
    server_->Handle("/bomb", answer("200 OK", wire, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}));
    auto f = fetch(*client_, allow_, at("/bomb"));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_NE(f->Info.find(" \u00b7 8.0 MB \u00b7 "), std::string::npos) << f->Info;
    ASSERT_EQ(f->Document.Blocks.size(), 1u);
    EXPECT_EQ(f->Document.Blocks[0].Text.size(), bodyLimitBytes - 5);
}

TEST_F(FetchTest, AFailureSaysWhyBeforeTheAddress) {
    // A long address and a server whose one header line is 10 MB: the
    // reason comes first, where a status line cut at its window's width
    // still shows it.
    const std::string path = "/" + std::string(300, 'p');
    // Unlike a body, which is cut at its limit, a header line that is too long makes the whole
    // request fail.
    server_->Handle(path, answer("200 OK", "body", {{"X-Huge", std::string(10 << 20, 'h')}}));
    auto failed = fetch(*client_, allow_, at(path));
    ASSERT_FALSE(failed);
    // The reason follows the host directly, although the client's own message leads with the
    // request; the check on the ending shows that the request was moved to the end and not
    // dropped.
    const std::string want = "Couldn't load site.test: http: a response header line is too large";
    EXPECT_EQ(failed.error().Message().substr(0, want.size()), want);
    EXPECT_TRUE(failed.error().Message().ends_with(" \u00b7 GET " + at(path).Text)) << failed.error().Message();
}

TEST_F(FetchTest, FailuresAndTheirTexts) {
    // Its own text, "refused", must not reach the user: `fetch` puts its fixed sentence in place
    // of whatever the callback returns.
    const AskNetwork refuse = [](std::string_view) { return platform::Fail(platform::Error::New("refused")); };
    auto refused = fetch(*client_, refuse, at("/page"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Web may not use the network.");
    // Shows the order of steps: no request reaches the server before permission is given.
    EXPECT_TRUE(server_->Requests().empty()) << "fetched without permission";

    // The name resolves but the port isn't the test server's, so the failure comes from
    // connecting.
    auto closed = normalise("http://site.test:1/");
    ASSERT_TRUE(closed);
    auto failed = fetch(*client_, allow_, *closed);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("Couldn't load site.test: ")) << failed.error().Message();

    // This name isn't in the hooks' map, so the failure comes from looking it up. As above, just
    // the start of the message is compared, not the reason's wording.
    auto unknown = normalise("http://nowhere.test/");
    ASSERT_TRUE(unknown);
    failed = fetch(*client_, allow_, *unknown);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("Couldn't load nowhere.test: ")) << failed.error().Message();
}

// What a load shows, in order.
class Views {
public:
    // The callbacks hold `this`, so a Views must outlive the Loader that uses it; the tests
    // declare it first for that reason.
    LoadViews Get() {
        return {
            .SetAddress = [this](std::string s) { add("address " + s); },
            .SetStatus = [this](std::string s) { add("status " + s); },
            .SetDocument = [this](Document d) { add("document " + (d.Blocks.empty() ? "" : d.Blocks[0].Text)); },
        };
    }
    std::vector<std::string> Seen() {
        // Returns a copy made under the lock, so it can be called while a loader is still adding
        // lines.
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void add(std::string s) {
        // `load` returns before its fetch has finished, so lines can come from the calling thread
        // and from the loader's work at the same time.
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
    }
    std::mutex mu_;
    std::vector<std::string> seen_;
};

std::vector<std::string> withoutTimes(std::vector<std::string> lines) {
    for (auto& l : lines) {
        // Lines without a time, such as "status Loading site.test…", don't end in " s" and stay as
        // they are.
        if (l.starts_with("status ") && l.ends_with(" s")) l = withoutTime(l);
    }
    return lines;
}

TEST_F(FetchTest, LoadShowsTheAddressThenTheResult) {
    server_->Handle("/a", answer("200 OK", "<p>first</p>", {{"Content-Type", "text/html"}}));
    Views views;
    Loader loader(*client_, allow_, views.Get());
    // A refused address gives a single status line: no address line and no fetch.
    loader.load("");
    loader.load("ftp://x");
    loader.load("  site.test:1/a ");  // nothing listens there
    // Without this wait the next load's address and "Loading" lines could come before the failure
    // of this one, and the order checked below wouldn't be fixed.
    loader.WaitIdle();
    loader.load(fmt::format("http://site.test:{}/a", server_->Port()));
    loader.WaitIdle();
    const std::string host = fmt::format("site.test:{}", server_->Port());
    const std::vector<std::string> seen = views.Seen();
    // Two refusals give one line each, the failed load three and the good one four: nine. Checked
    // with ASSERT because the indexes below depend on it.
    ASSERT_EQ(seen.size(), 9u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "status Type an address, like example.com.");
    EXPECT_EQ(seen[1], "status \"ftp://x\" isn't a web address.");
    EXPECT_EQ(seen[2], "address https://site.test:1/a");
    EXPECT_EQ(seen[3], "status Loading site.test\u2026");
    // After a failure the next line is already the following load's address: no document is set,
    // so a page shown before would stay.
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
    // `inside` counts the requests being answered at this moment, `most` the highest count seen;
    // two fetches at once would make it 2.
    int inside = 0, most = 0;
    server_->Handle("/slow", [&](const ServedRequest&, int conn, const platform::Signal&) {
        {
            std::unique_lock lock(mu);
            most = std::max(most, ++inside);
            cv.notify_all();
            // Waiting gives up the lock, so a second request could enter and be counted. Holding
            // it here would hide the very overlap the test looks for.
            cv.wait(lock, [&] { return release; });
            --inside;
        }
        Server::Respond(conn, "200 OK", {{"Content-Type", "text/html"}}, "<p>slow</p>");
    });
    Views views;
    {
        // In its own scope so that its destructor has waited for both fetches before the results
        // are read.
        Loader loader(*client_, allow_, views.Get());
        const std::string address = fmt::format("http://site.test:{}/slow", server_->Port());
        loader.load(address);
        loader.load(address);
        {
            // Held until the first request is being answered: a second fetch
            // running beside it would be inside as well by then or soon after.
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return inside == 1; });
            // Stays true, so the second request passes through without waiting.
            release = true;
        }
        cv.notify_all();
    }  // waits for both fetches
    EXPECT_EQ(most, 1);
    const auto seen = views.Seen();
    // The same address loaded twice is fetched and shown twice: the waiting load is neither
    // dropped nor merged with the first.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "document slow"), 2) << ::testing::PrintToString(seen);
    EXPECT_EQ(server_->Requests().size(), 2u);
}

}  // namespace
}  // namespace web
