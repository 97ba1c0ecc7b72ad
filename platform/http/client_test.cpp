/*
 * Runs the HTTP client end to end against servers on loopback addresses and checks what it returns
 * together with what the servers and the hooks recorded. Plain HTTP tests install a handler on one
 * of two in-process servers, send a request through a client built on the fixture's hooks, then
 * compare the response, the server's request log and the hook's look-ups and dials. TLS tests do
 * the same against an nghttpd process whose certificate comes from an authority made for the test.
 * Handlers must be in place before the request that needs them, and tests that count descriptors
 * must let the in-process servers go idle first.
 */
#include "platform/http/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/testing/gzip.h"
#include "platform/http/testing/http_server.h"
#include "platform/http/testing/loopback_hooks.h"
#include "platform/http/testing/tls_server.h"
#include "platform/random.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHooks;
using testing::Server;
using testing::ServedRequest;

const IPv4 one{{127, 0, 0, 1}};
const IPv4 two{{127, 0, 0, 2}};

// The number of descriptors the process has open.
size_t openDescriptors() {
    size_t n = 0;
    // Listing the directory opens a descriptor of its own, which is counted too. The number is
    // therefore one too high on each call, which cancels out when two counts are compared, the way
    // the tests use it.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Builds a predictable lower-case body in which lost, repeated or reordered pieces show up. The 7
// steps through the alphabet and i / 251 shifts the sequence by one letter every 251 bytes: index
// 0 gives 'a', 1 gives 'h', and 251 gives (1757 + 1) % 26 = 16, 'q', instead of 'p'. The sequence
// repeats after 251 * 26 = 6526 bytes, so a loss of exactly that many would show in the length
// alone.
std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// In zlib's convention windowBits also picks the wrapper: 15 gives a zlib stream, which HTTP calls
// deflate, and 31 (15 + 16) gives a gzip one.
std::string compress(const std::string& data, int windowBits) { return testing::Deflate(data, windowBits, 6); }

// The handler runs after this function has returned, so it captures status, headers and body by
// copy; capturing by reference would leave it with dead parameters.
Server::Handler text(std::string status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [=](const ServedRequest&, int conn, const Signal&) { Server::Respond(conn, status, headers, body); };
}

// The location goes out exactly as given, so relative ones can be tested. The body is not empty on
// purpose of comparison: if the client mixed it into the final response, the redirect test would
// see more than "landed".
Server::Handler redirect(std::string status, std::string location) {
    return text(status, "moved\n", {{"Location", location}});
}

// Two servers on two loopback addresses, names for both, and hooks over the
// host's sockets.
class ClientTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so tests may use both servers and
    // the hooks without checking them for null.
    void SetUp() override {
        auto a = Server::Start("127.0.0.1");
        auto b = Server::Start("127.0.0.2");
        ASSERT_TRUE(a && b);
        first_ = std::move(*a);
        second_ = std::move(*b);
        hooks_ = std::make_unique<LoopbackHooks>(std::map<std::string, std::vector<IPv4>>{
            {"one.test", {one}}, {"two.test", {two}}, {"closed.test", {one}}});
    }

    // Fills in the fixture's hooks when the options carry none, so a client made here does not
    // fall back on those installed for the process. A test about the process-wide hooks has to
    // call Client::New itself.
    std::unique_ptr<Client> client(Options o = {}) {
        if (!o.Hooks) o.Hooks = hooks_->Get();
        auto c = Client::New(std::move(o));
        EXPECT_TRUE(c) << c.error().Message();
        return std::move(*c);
    }

    // The host name and the port come from different places: the name decides which address the
    // hook returns, the server only supplies its port. The two have to be paired by the caller,
    // one.test with first_ and two.test with second_, or the address and port will not belong
    // together.
    std::string at(const Server& s, const std::string& host, const std::string& path) {
        return fmt::format("http://{}:{}{}", host, s.Port(), path);
    }

    std::unique_ptr<Server> first_, second_;
    std::unique_ptr<LoopbackHooks> hooks_;
};

TEST_F(ClientTest, GetGivesStatusHeadersAndBodyAndSendsOurHeaders) {
    first_->Handle("/page", text("200 OK", "<p>hello</p>", {{"Content-Type", "text/html; charset=utf-8"}}));
    auto c = client({.UserAgent = "Zem-Web/0.1"});
    // The mixed-case host pins down three results checked below: Host is lower-cased, the resolver
    // is asked for the lower-case name, and URL keeps the spelling of the request.
    auto r = c->Get({.URL = at(*first_, "ONE.test", "/page"), .Headers = {{"X-Extra", "1"}}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->StatusText(), "200 OK");
    ASSERT_NE(r->HeaderValue("content-type"), nullptr);
    EXPECT_EQ(*r->HeaderValue("CONTENT-TYPE"), "text/html; charset=utf-8");
    EXPECT_EQ(r->HeaderValue("X-Missing"), nullptr);
    EXPECT_EQ(r->Body, "<p>hello</p>");
    // "<p>" is 3 bytes, "hello" 5 and "</p>" 4, which makes 12.
    EXPECT_EQ(r->BodyBytes, 12u);
    EXPECT_FALSE(r->TLS);
    EXPECT_EQ(r->HTTPVersion, 11);
    EXPECT_EQ(r->Host, "one.test");
    EXPECT_EQ(r->URL, at(*first_, "ONE.test", "/page"));

    auto seen = first_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, "GET");
    EXPECT_EQ(seen[0].Headers["user-agent"], "Zem-Web/0.1");
    EXPECT_EQ(seen[0].Headers["x-extra"], "1");
    EXPECT_NE(seen[0].Headers["accept-encoding"].find("gzip"), std::string::npos);
    // The name went to the resolver hook (the host could not resolve it) and
    // the connection to the opener.
    EXPECT_EQ(hooks_->Lookups(), std::vector<std::string>{"one.test"});
    // Comparing the whole list, here and for the look-ups, also proves that there was no second
    // attempt.
    EXPECT_EQ(hooks_->Dials(), std::vector<std::string>{fmt::format("127.0.0.1:{}", first_->Port())});
}

TEST_F(ClientTest, ErrorPagesAreResponsesWithTheirStatus) {
    struct Case {
        std::string Status;
        int Code;
        std::string Text;
    } cases[] = {
        {"404 Not Found", 404, "404 Not Found"},
        {"500 Internal Server Error", 500, "500 Internal Server Error"},
        {"299 Quite Fine", 299, "299 Quite Fine"},  // the server's own reason phrase is kept
        {"204 No Content", 204, "204 No Content"},
    };
    auto c = client();
    for (const auto& tc : cases) {
        // Handling "/x" again replaces the answer of the previous case. A 204 response has no body
        // in HTTP, so that case sends none and expects none.
        first_->Handle("/x", text(tc.Status, tc.Code == 204 ? "" : "page for " + tc.Status));
        auto r = c->Get({.URL = at(*first_, "one.test", "/x")});
        ASSERT_TRUE(r) << tc.Status << ": " << r.error().Message();
        EXPECT_EQ(r->Status, tc.Code);
        EXPECT_EQ(r->StatusText(), tc.Text);
        EXPECT_EQ(r->Body, tc.Code == 204 ? "" : "page for " + tc.Status);
    }
    // A path nobody handles.
    auto r = c->Get({.URL = at(*first_, "one.test", "/nothing")});
    // The 404 here is the test server's own answer, and it too has to arrive as a response and not
    // as an error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusText(), "404 Not Found");
}

TEST_F(ClientTest, EncodedBodiesAreDecoded) {
    // At 300000 bytes the decoded page is far larger than a single network read, so the body has
    // to be put together from several pieces.
    const std::string page = pattern(300000);
    struct Case {
        const char* Encoding;
        std::string Wire;
    } cases[] = {
        {"gzip", compress(page, 31)},
        {"deflate", compress(page, 15)},
        {"identity", page},
    };
    auto c = client();
    for (const auto& tc : cases) {
        first_->Handle("/z", text("200 OK", tc.Wire, {{"Content-Encoding", tc.Encoding}}));
        auto r = c->Get({.URL = at(*first_, "one.test", "/z")});
        ASSERT_TRUE(r) << tc.Encoding << ": " << r.error().Message();
        EXPECT_EQ(r->Body.size(), page.size()) << tc.Encoding;
        EXPECT_TRUE(r->Body == page) << tc.Encoding;
        // BodyBytes counts decoded bytes, so the three encodings must give the same number
        // although their sizes on the wire differ.
        EXPECT_EQ(r->BodyBytes, page.size()) << tc.Encoding;
    }
}

TEST_F(ClientTest, ACorruptEncodedBodyFails) {
    // A gzip stream starts with fixed magic bytes that this text lacks, so decoding fails at the
    // start. The request must then fail as a whole instead of handing back the raw bytes.
    first_->Handle("/bad", text("200 OK", "this is not gzip at all", {{"Content-Encoding", "gzip"}}));
    auto r = client()->Get({.URL = at(*first_, "one.test", "/bad")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTransfer)) << r.error().Message();
}

TEST_F(ClientTest, RedirectsAreFollowedAndEachHostIsLookedUpByTheHook) {
    const std::string landing = at(*second_, "two.test", "/landing");
    // The first five cases differ only in status code and must end alike. The last two resolve a
    // relative Location against /a/start: a leading slash replaces the whole path, while "here"
    // replaces only the last segment and gives /a/here.
    struct Case {
        const char* Name;
        std::string Status;
        std::string Location;
        const struct Server* Server;
        std::string URL;
        std::string Host;
    } cases[] = {
        {"to another host", "302 Found", landing, second_.get(), landing, "two.test"},
        {"permanent", "301 Moved Permanently", landing, second_.get(), landing, "two.test"},
        {"see other", "303 See Other", landing, second_.get(), landing, "two.test"},
        {"temporary", "307 Temporary Redirect", landing, second_.get(), landing, "two.test"},
        {"permanent, kept method", "308 Permanent Redirect", landing, second_.get(), landing, "two.test"},
        {"relative path", "302 Found", "/here?x=1", first_.get(), at(*first_, "one.test", "/here?x=1"), "one.test"},
        {"relative to the folder", "302 Found", "here", first_.get(), at(*first_, "one.test", "/a/here"), "one.test"},
    };
    second_->Handle("/landing", text("200 OK", "landed"));
    first_->Handle("/here", text("200 OK", "landed"));
    first_->Handle("/a/here", text("200 OK", "landed"));
    auto c = client();
    for (const auto& tc : cases) {
        first_->Handle("/a/start", redirect(tc.Status, tc.Location));
        // A server's request log keeps growing from case to case, so only the difference from this
        // count says anything about the current one.
        size_t before = tc.Server->Requests().size();
        auto r = c->Get({.URL = at(*first_, "one.test", "/a/start")});
        ASSERT_TRUE(r) << tc.Name << ": " << r.error().Message();
        EXPECT_EQ(r->Status, 200) << tc.Name;
        EXPECT_EQ(r->Body, "landed") << tc.Name;  // nothing of the redirect's own body
        EXPECT_EQ(r->Redirects, 1) << tc.Name;
        EXPECT_EQ(r->URL, tc.URL) << tc.Name;
        EXPECT_EQ(r->Host, tc.Host) << tc.Name;
        // The first server also saw the request that was redirected.
        EXPECT_EQ(tc.Server->Requests().size(), before + (tc.Server == first_.get() ? 2 : 1)) << tc.Name;
    }
    // The second host was looked up through the hook and dialled at its address.
    auto lookups = hooks_->Lookups();
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), "two.test"), lookups.end());
    auto dials = hooks_->Dials();
    EXPECT_NE(std::find(dials.begin(), dials.end(), fmt::format("127.0.0.2:{}", second_->Port())), dials.end());
}

TEST_F(ClientTest, RedirectsStopAtTheLimit) {
    // /hop?n redirects to /hop?n-1; /hop?0 answers.
    first_->Handle("/hop", [&](const ServedRequest& req, int conn, const Signal&) {
        // For "/hop?10" the '?' is at index 4, so the number is read from index 5 on.
        int n = std::stoi(req.Target.substr(req.Target.find('?') + 1));
        if (n == 0) return Server::Respond(conn, "200 OK", {}, "end");
        Server::Respond(conn, "302 Found", {{"Location", fmt::format("/hop?{}", n - 1)}}, "");
    });
    // This address redirects to itself, so nothing but the redirect limit can end the request.
    first_->Handle("/loop", redirect("302 Found", "/loop"));
    struct Case {
        int Limit;
        std::string Path;
        bool Ok;
    } cases[] = {
        {10, "/hop?10", true},
        {10, "/hop?11", false},
        {10, "/loop", false},
        {0, "/hop?0", true},
        {0, "/hop?1", false},
        {2, "/hop?2", true},
    };
    for (const auto& tc : cases) {
        // The limit counts redirects, not requests. With 10, "/hop?10" follows ten redirects and
        // is answered by the eleventh request, while "/hop?11" would need one more and fails. With
        // 0, a direct answer still succeeds and the first redirect is an error.
        auto r = client({.MaxRedirects = tc.Limit})->Get({.URL = at(*first_, "one.test", tc.Path)});
        EXPECT_EQ(bool(r), tc.Ok) << tc.Path << " limit " << tc.Limit;
        // The EXPECT above does not stop the test, so the result is looked into only when it has
        // the expected kind; reading a value from a failed result, or an error from a good one, is
        // avoided.
        if (tc.Ok && r) {
            EXPECT_EQ(r->Body, "end");
            // Skips the five characters of "/hop?", leaving the number of redirects the path asks
            // for.
            EXPECT_EQ(r->Redirects, std::stoi(tc.Path.substr(5)));
        }
        if (!tc.Ok && !r) {
            EXPECT_TRUE(r.error().Is(ErrTooManyRedirects)) << r.error().Message();
        }
    }
}

TEST_F(ClientTest, ARedirectOutsideHttpFails) {
    // The first address is a proper http one, so this shows that the scheme is checked again for a
    // redirect's target and gives the same error as a bad address in the request.
    first_->Handle("/away", redirect("302 Found", "ftp://one.test/file"));
    auto r = client()->Get({.URL = at(*first_, "one.test", "/away")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBadURL)) << r.error().Message();
}

TEST_F(ClientTest, BodyLimit) {
    // The cases sit on the boundary. A body of exactly the limit is within it, for Fail and Cut
    // alike, and Cut is reported only when something was left out: 1001 bytes against 1000 sets
    // it, 1000 against 1000 does not. A limit of 0 takes nothing, yet an empty body still passes
    // under Fail.
    struct Case {
        size_t Size;
        uint64_t Limit;
        BodyLimit::Past Beyond;
        bool Ok;
        size_t Kept;
        bool Cut;
    } cases[] = {
        {1000, 1000, BodyLimit::Past::Fail, true, 1000, false},
        {1001, 1000, BodyLimit::Past::Fail, false, 0, false},
        {1001, 1000, BodyLimit::Past::Cut, true, 1000, true},
        {1000, 1000, BodyLimit::Past::Cut, true, 1000, false},
        {500000, 0, BodyLimit::Past::Cut, true, 0, true},
        {0, 0, BodyLimit::Past::Fail, true, 0, false},
    };
    auto c = client();
    for (const auto& tc : cases) {
        std::string body = pattern(tc.Size);
        first_->Handle("/b", text("200 OK", body));
        auto r = c->Get({.URL = at(*first_, "one.test", "/b"), .BodyLimit = {tc.Limit, tc.Beyond}});
        std::string name = fmt::format("{} bytes, limit {}, {}", tc.Size, tc.Limit,
                                       tc.Beyond == BodyLimit::Past::Cut ? "cut" : "fail");
        ASSERT_EQ(bool(r), tc.Ok) << name;
        if (!tc.Ok) {
            EXPECT_TRUE(r.error().Is(ErrTooLarge)) << name << ": " << r.error().Message();
            // A failed request has no response to compare, so Kept and Cut mean nothing in such a
            // case.
            continue;
        }
        EXPECT_EQ(r->Body, body.substr(0, tc.Kept)) << name;
        EXPECT_EQ(r->Cut, tc.Cut) << name;
    }
}

TEST_F(ClientTest, AHugeHeaderLineIsReportedAsSuch) {
    // One header line of 10 MB: libcurl gives up on it and calls that "Out
    // of memory", which is not what happened.
    first_->Handle("/h", text("200 OK", "body", {{"X-Huge", std::string(10 << 20, 'h')}}));
    auto r = client()->Get({.URL = at(*first_, "one.test", "/h")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHeaderTooLarge)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("header line is too large"), std::string::npos) << r.error().Message();
}

TEST_F(ClientTest, ALimitLeavesTheRestOfAHugeBodyUnread) {
    for (auto beyond : {BodyLimit::Past::Cut, BodyLimit::Past::Fail}) {
        // The server offers 1 GiB and learns whether it could write it all.
        struct Outcome {
            // Starts as true, so the final check passes only if the handler has stored a failed
            // write.
            std::atomic<bool> WroteAll{true};
            Signal Ended;
        };
        // The handler holds its own reference, so the outcome stays alive for the server even when
        // the test leaves this round early.
        auto outcome = std::make_shared<Outcome>();
        first_->Handle("/huge", [outcome](const ServedRequest&, int conn, const Signal&) {
            const uint64_t total = 1ull << 30;
            std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total);
            std::string chunk(1 << 20, 'x');
            bool ok = Server::WriteAll(conn, head.data(), head.size());
            // Offers 1024 chunks of 1 MiB and stops at the first write that fails. The total is
            // far beyond what socket buffers could hold, so the writes can all succeed only if the
            // client keeps reading.
            for (uint64_t sent = 0; ok && sent < total; sent += chunk.size())
                ok = Server::WriteAll(conn, chunk.data(), chunk.size());
            outcome->WroteAll = ok;
            // Fired after WroteAll is stored, so the test reads the final value once its wait
            // returns.
            outcome->Ended.Fire();
        });
        auto r = client()->Get({.URL = at(*first_, "one.test", "/huge"), .BodyLimit = {8 << 20, beyond}});
        if (beyond == BodyLimit::Past::Cut) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(r->Body.size(), size_t(8 << 20));
            EXPECT_TRUE(r->Cut);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(ErrTooLarge));
        }
        // Get can return before the server notices that the connection is gone, so the result of
        // its writes has to be waited for.
        ASSERT_TRUE(outcome->Ended.WaitFor(60s));
        EXPECT_FALSE(outcome->WroteAll) << "the client read the whole body";
    }
}

TEST_F(ClientTest, TheTimeLimitCoversTheWholeRequest) {
    // Headers and a little body, then nothing until the server ends.
    first_->Handle("/stall-body", [](const ServedRequest&, int conn, const Signal& stop) {
        // Announces 100000 bytes but sends 4, so the client has a valid response begun and is left
        // waiting for the remaining 99996.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome";
        Server::WriteAll(conn, head.data(), head.size());
        stop.Wait();
    });
    first_->Handle("/stall-head", [](const ServedRequest&, int, const Signal& stop) { stop.Wait(); });
    // Each hop is quick; together they pass the limit.
    first_->Handle("/slow-hop", [](const ServedRequest&, int conn, const Signal& stop) {
        // Hops answer at about 150, 300 and 450 ms, so the 400 ms limit falls within the third. A
        // limit that started afresh on each hop would never be reached, and the request would end
        // with ErrTooManyRedirects instead.
        stop.WaitFor(150ms);  // the server's own pace, not a wait for state
        Server::Respond(conn, "302 Found", {{"Location", "/slow-hop"}}, "");
    });
    auto c = client({.TimeLimit = 400ms});
    for (const char* path : {"/stall-body", "/stall-head", "/slow-hop"}) {
        auto start = MonoNow();
        auto r = c->Get({.URL = at(*first_, "one.test", path)});
        auto took = MonoNow() - start;
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(r.error().Is(ErrTimeout)) << path << ": " << r.error().Message();
        // The lower bound shows that the request ran until its limit and did not fail early for
        // another reason; it leaves 10 ms for timer rounding. The upper bound is wide so that a
        // busy machine does not fail the test.
        EXPECT_GE(took, 390ms) << path;
        EXPECT_LT(took, 5s) << path;
    }
}

TEST_F(ClientTest, ABodyGoesToASinkWithProgress) {
    const std::string body = pattern(3 << 20);
    first_->Handle("/file", text("200 OK", body));
    auto dir = testing::TempDir::Make();
    ASSERT_TRUE(dir);
    std::string path = dir->Path() + "/body";
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.Valid());
    std::vector<Progress> seen;
    // The sink is given a bare descriptor number, so `file` must stay open until Get has returned.
    auto r = client()->Get({.URL = at(*first_, "one.test", "/file"),
                            .Sink = WriteTo(file.Get()),
                            .Progress = [&](const Progress& p) { seen.push_back(p); }});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Body.empty());
    EXPECT_EQ(r->BodyBytes, body.size());
    file.Reset();
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == body);
    ASSERT_FALSE(seen.empty());
    // Received has to rise strictly: a report that repeats the previous count would fail here. The
    // body is sent without encoding, so bytes on the wire and bytes of the body come to the same
    // final number.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].Received, seen[i - 1].Received);
    EXPECT_EQ(seen.back().Received, int64_t(body.size()));
    EXPECT_EQ(seen.back().Total, int64_t(body.size()));
}

TEST_F(ClientTest, ASinkErrorStopsTheTransfer) {
    first_->Handle("/file", text("200 OK", pattern(1 << 20)));
    // Is must find this very error in the result, which shows that the sink's own error reaches
    // the caller and is not replaced by a general transfer failure.
    const Error full = Error::New("disk full");
    int calls = 0;
    auto r = client()->Get({.URL = at(*first_, "one.test", "/file"), .Sink = [&](std::span<const uint8_t>) -> Status {
                                ++calls;
                                return Fail(full);
                            }});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(full)) << r.error().Message();
    // 1 MiB would take many pieces, so a single call shows that nothing more is delivered once the
    // sink has failed.
    EXPECT_EQ(calls, 1);
}

TEST_F(ClientTest, HookFailuresAndBadAddressesAreErrors) {
    // Gives any request that reaches the server by mistake a good answer, which would trip the
    // checks that each case fails and that the request log stays empty.
    first_->Handle("/x", text("200 OK", "x"));
    // A port on 127.0.0.1 that nobody listens on: the first server's port on
    // the second address.
    struct Case {
        std::string URL;
        const Error* Is;  // nullptr: any error
    } cases[] = {
        {at(*first_, "nowhere.test", "/x"), nullptr},                             // the resolver knows no such name
        {fmt::format("http://127.0.0.2:{}/x", first_->Port()), nullptr},          // refused
        {"ftp://one.test/x", &ErrBadURL},
        {"https://", &ErrBadURL},
        {"one.test/x", &ErrBadURL},
        {"http://[::1]:80/x", nullptr},
    };
    auto c = client();
    for (const auto& tc : cases) {
        auto r = c->Get({.URL = tc.URL});
        ASSERT_FALSE(r) << tc.URL;
        if (tc.Is) {
            EXPECT_TRUE(r.error().Is(*tc.Is)) << tc.URL << ": " << r.error().Message();
        }
        // Whatever the cause, the message must contain the address as the caller wrote it.
        EXPECT_NE(r.error().Message().find(tc.URL), std::string::npos) << r.error().Message();
    }
    EXPECT_TRUE(first_->Requests().empty());
}

// A stream the network refuses (as it cuts a connection to a blocked site)
// fails the request with the stream's own error, where curl sees only a
// connection that ended.
TEST_F(ClientTest, AStreamTheNetworkRefusesFailsTheRequestWithItsReason) {
    // Static because the member functions of a local class cannot use automatic variables of the
    // enclosing function.
    static const Error refused = Error::New("test: refused by the network's rules");
    class Refusing : public Stream {
    public:
        Result<size_t> Read(std::span<uint8_t>) override {
            // Reading blocks until Close. If it reported the end of the stream at once, that could
            // be noticed before the refused write, and the test would no longer show which error
            // wins.
            closed_.Wait();
            return Fail(ErrEOF);
        }
        Result<size_t> Write(std::span<const uint8_t>) override { return Fail(refused); }
        Status Close() override {
            // Releases a reader blocked in Read; without it that reader would wait for ever.
            closed_.Fire();
            return Ok();
        }

    private:
        Signal closed_;
    };
    auto hooks = std::make_shared<const Hooks>(Hooks{
        .OpenStream = [](IPv4, uint16_t, MonoTime) -> Result<std::unique_ptr<Stream>> {
            return std::unique_ptr<Stream>(new Refusing());
        },
        .Resolve = [](const std::string&, MonoTime) -> Result<std::vector<IPv4>> { return std::vector{one}; },
    });
    // No server is involved: the name resolves to a loopback address, but the stream from the hook
    // never connects to it.
    auto r = client({.Hooks = hooks})->Get({.URL = "http://refusing.test/x"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(refused)) << r.error().Message();
}

TEST_F(ClientTest, TheNextAddressIsDialledWhenOneFails) {
    second_->Handle("/x", text("200 OK", "second"));
    // Nothing listens on 127.0.0.3.
    LoopbackHooks several({{"many.test", {IPv4{{127, 0, 0, 3}}, two}}});
    auto r = client({.Hooks = several.Get()})->Get({.URL = at(*second_, "many.test", "/x")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, "second");
    // The exact list proves the order as well: the resolver's first address is tried first, then
    // the second, each once and with the port from the URL.
    EXPECT_EQ(several.Dials(), (std::vector<std::string>{fmt::format("127.0.0.3:{}", second_->Port()),
                                                         fmt::format("127.0.0.2:{}", second_->Port())}));
}

TEST_F(ClientTest, WithoutHooksNothingIsConnected) {
    first_->Handle("/x", text("200 OK", "x"));
    RemoveHooks();
    // Made directly and not with the fixture's helper, which would fill in hooks and hide what is
    // tested here.
    auto c = Client::New({});
    ASSERT_TRUE(c);
    // Addresses given as numbers too: the host's sockets are never used.
    for (auto url : {at(*first_, "127.0.0.1", "/x"), at(*first_, "one.test", "/x")}) {
        auto r = (*c)->Get({.URL = url});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrNoNetwork)) << r.error().Message();
    }
    EXPECT_TRUE(first_->Requests().empty());

    // Installed for the process, the same client then connects.
    EXPECT_FALSE(InstallHooks({.OpenSocket = hooks_->Get()->OpenSocket}));
    // The opener alone was refused just above and the resolver alone is refused here: the two can
    // only be installed together.
    EXPECT_FALSE(InstallHooks({.Resolve = hooks_->Get()->Resolve}));
    // The client was created while no hooks were installed and yet works after this, so the
    // process-wide hooks are looked up when a request runs and not when the client is made.
    ASSERT_TRUE(InstallHooks(*hooks_->Get()));
    auto r = (*c)->Get({.URL = at(*first_, "127.0.0.1", "/x")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, "x");
    // A numeric address needs no look-up.
    EXPECT_TRUE(hooks_->Lookups().empty());
    // Removal takes effect on an existing client as well, and it leaves no hooks behind for tests
    // that run later in the same process.
    RemoveHooks();
    EXPECT_FALSE((*c)->Get({.URL = at(*first_, "127.0.0.1", "/x")}));
}

TEST_F(ClientTest, StreamsThatAreNotSocketsOfTheHost) {
    const std::string body = pattern(4 << 20);
    // The body is checked after decoding, so a byte lost or swapped on either kind of stream would
    // break the gzip data or change the result.
    first_->Handle("/big", text("200 OK", compress(body, 31), {{"Content-Encoding", "gzip"}}));
    for (auto kind : {LoopbackHooks::Kind::Socketpair, LoopbackHooks::Kind::Object}) {
        LoopbackHooks other({{"one.test", {one}}}, kind);
        auto r = client({.Hooks = other.Get()})->Get({.URL = at(*first_, "one.test", "/big")});
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(r->Body == body);
        EXPECT_EQ(other.Dials().size(), 1u);
    }
}

TEST_F(ClientTest, NoDescriptorOutlivesItsRequest) {
    first_->Handle("/ok", text("200 OK", pattern(100000), {{"Content-Encoding", "identity"}}));
    first_->Handle("/away", redirect("302 Found", at(*second_, "two.test", "/ok")));
    second_->Handle("/ok", text("200 OK", "there"));
    auto c = client();
    // Taken after the servers and the client exist, so their lasting descriptors are in both
    // counts and only those left behind by requests make a difference.
    size_t before = openDescriptors();
    struct Case {
        std::string URL;
        BodyLimit Limit;
    } cases[] = {
        {at(*first_, "one.test", "/ok"), {}},
        {at(*first_, "one.test", "/away"), {}},
        {at(*first_, "one.test", "/ok"), {10, BodyLimit::Past::Fail}},
        {at(*first_, "one.test", "/ok"), {10, BodyLimit::Past::Cut}},
        {at(*first_, "nowhere.test", "/ok"), {}},
        {fmt::format("http://127.0.0.2:{}/ok", first_->Port()), {}},
    };
    // Results are ignored because successes, a redirect, a failed limit, a cut body, an unknown
    // name and a refused connection must alike leave nothing open.
    for (const auto& tc : cases) (void)c->Get({.URL = tc.URL, .BodyLimit = tc.Limit});
    // The servers live in this process, so their ends of the connections appear in /proc/self/fd
    // too. Counting before they are closed would report descriptors the client does not hold.
    first_->WaitIdle();
    second_->WaitIdle();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ClientTest, ConcurrentRequestsOnOneClient) {
    first_->Handle("/n", [](const ServedRequest& req, int conn, const Signal&) {
        // Sends back the query, so each response carries the tag of its own request.
        Server::Respond(conn, "200 OK", {}, req.Target.substr(req.Target.find('?') + 1));
    });
    auto c = client();
    std::atomic<int> good{0};
    {
        // The block ends before the counter is read, which relies on destroying a Task to wait for
        // its work; the tasks also use c and good by reference.
        std::vector<Task> tasks;
        for (int t = 0; t < 4; ++t)
            tasks.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    std::string n = fmt::format("{}-{}", t, i);
                    auto r = c->Get({.URL = at(*first_, "one.test", "/n?" + n)});
                    // Tags such as "2-3" are unique among the 4 * 5 = 20 requests, so a response
                    // delivered to the wrong request is not counted as good.
                    if (r && r->Body == n) ++good;
                }
            });
    }
    EXPECT_EQ(good.load(), 20);
}

TEST(RootsTest, ExtraRootsMustBeCertificates) {
    // Text without any PEM block and a block with proper markers but no certificate inside must
    // both be rejected, so neither is silently skipped.
    for (std::string roots : {std::string("not a certificate"),
                              std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
        auto c = Client::New({.ExtraRoots = roots});
        ASSERT_FALSE(c) << roots;
        EXPECT_TRUE(c.error().Is(ErrBadRoots));
    }
    // The built-in bundle is whole: every block in it reads as a certificate.
    ASSERT_NE(BuiltinRoots().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
    // The built-in roots are here added to themselves, so this also shows that a certificate
    // present twice is accepted.
    EXPECT_TRUE(Client::New({.ExtraRoots = std::string(BuiltinRoots())}));
}

TEST(ReasonPhraseTest, KnownAndUnknownCodes) {
    EXPECT_EQ(ReasonPhrase(200), "OK");
    EXPECT_EQ(ReasonPhrase(404), "Not Found");
    EXPECT_EQ(ReasonPhrase(599), "");
    Response r{.Status = 599};
    // With no known phrase the text is the number alone, without a trailing space.
    EXPECT_EQ(r.StatusText(), "599");
}

// HTTPS with HTTP/2 against nghttpd, with certificates of a local authority.
class TLSTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the optional members are
        // never used while empty.
        if (!testing::Installed("nghttpd") || !testing::Installed("openssl"))
            GTEST_SKIP() << "nghttpd (nghttp2-server) and openssl are needed for TLS tests";
        auto d = testing::TempDir::Make();
        ASSERT_TRUE(d);
        dir_.emplace(std::move(*d));
        auto made = testing::LocalCA::Make(dir_->Path(), "good");
        ASSERT_TRUE(made) << made.error().Message();
        ca_.emplace(std::move(*made));
        // These names decide the later tests: secure.test and the numeric address must be
        // accepted, while other.test is left out and must be refused.
        auto pair = ca_->Issue("secure", {"secure.test", "127.0.0.1"});
        ASSERT_TRUE(pair) << pair.error().Message();

        docroot_ = dir_->Path() + "/www";
        ASSERT_EQ(::mkdir(docroot_.c_str(), 0700), 0);
        big_.resize(5 << 20);
        // Random data hardly compresses and has no repeating pattern, so a shifted or missing
        // piece cannot go unnoticed.
        RandomBytes(big_);
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // both files are complete before the server starts.
        std::ofstream(docroot_ + "/index.html") << "<h1>secure</h1>";
        std::ofstream(docroot_ + "/big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big_.data()),
                                                                     std::streamsize(big_.size()));
        auto s = testing::StartNghttpd(docroot_, *pair);
        ASSERT_TRUE(s) << s.error().Message();
        server_ = std::move(*s);
        // other.test leads to the same server, so a request for it gets as far as the certificate
        // check and fails there, not at the look-up.
        hooks_ = std::make_unique<LoopbackHooks>(
            std::map<std::string, std::vector<IPv4>>{{"secure.test", {one}}, {"other.test", {one}}});
    }

    std::string url(const std::string& host, const std::string& path) {
        return fmt::format("https://{}:{}{}", host, server_->Port(), path);
    }

    // With empty roots the client trusts the built-in bundle alone. The time limit keeps a stuck
    // handshake from hanging the test run.
    std::unique_ptr<Client> client(std::string roots, const LoopbackHooks& h) {
        auto c = Client::New({.TimeLimit = 30s, .ExtraRoots = std::move(roots), .Hooks = h.Get()});
        EXPECT_TRUE(c) << c.error().Message();
        return std::move(*c);
    }

    // Members are destroyed in reverse order, so the server, declared further down, goes before
    // the directory that holds its document root and certificates.
    std::optional<testing::TempDir> dir_;
    std::optional<testing::LocalCA> ca_;
    std::string docroot_;
    std::vector<uint8_t> big_;
    std::unique_ptr<testing::ServerProcess> server_;
    std::unique_ptr<LoopbackHooks> hooks_;
};

TEST_F(TLSTest, HTTP2OverTLSWithExtraRoots) {
    // TLS and HTTP/2 must work the same over a TCP socket, a socketpair and a stream object that
    // is no socket, so the full set of requests is repeated for each.
    for (auto kind : {LoopbackHooks::Kind::TCP, LoopbackHooks::Kind::Socketpair, LoopbackHooks::Kind::Object}) {
        LoopbackHooks h({{"secure.test", {one}}}, kind);
        auto c = client(ca_->CertPEM(), h);
        auto r = c->Get({.URL = url("secure.test", "/index.html")});
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(r->TLS);
        EXPECT_EQ(r->HTTPVersion, 20);
        EXPECT_EQ(r->StatusText(), "200 OK");  // HTTP/2 sends no reason phrase
        EXPECT_EQ(r->Body, "<h1>secure</h1>");

        std::string got;
        r = c->Get({.URL = url("secure.test", "/big.bin"), .Sink = [&](std::span<const uint8_t> p) -> Status {
                        got.append(reinterpret_cast<const char*>(p.data()), p.size());
                        return Ok();
                    }});
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(got.size(), big_.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), reinterpret_cast<const char*>(big_.data())));

        r = c->Get({.URL = url("secure.test", "/missing")});
        ASSERT_TRUE(r);
        // The phrase has to come from the client's own table, as the server sends only the number.
        EXPECT_EQ(r->StatusText(), "404 Not Found");
    }
}

TEST_F(TLSTest, CertificatesThatDoNotCheckOutAreRefused) {
    auto rogue = testing::LocalCA::Make(dir_->Path(), "rogue");
    ASSERT_TRUE(rogue);
    // The first two cases fail because no trusted authority signed the certificate. In the third
    // the authority is trusted and only the name is wrong, so it would pass if the chain alone
    // were checked.
    struct Case {
        const char* Name;
        std::string Roots;
        std::string Host;
    } cases[] = {
        {"authority not trusted", "", "secure.test"},
        {"another authority trusted", rogue->CertPEM(), "secure.test"},
        {"name not in the certificate", ca_->CertPEM(), "other.test"},
    };
    size_t before = openDescriptors();
    for (const auto& tc : cases) {
        auto r = client(tc.Roots, *hooks_)->Get({.URL = url(tc.Host, "/index.html")});
        ASSERT_FALSE(r) << tc.Name;
        EXPECT_TRUE(r.error().Is(ErrTLS)) << tc.Name << ": " << r.error().Message();
    }
    // nghttpd is a separate process whose descriptors are not counted here, so unlike with the
    // in-process servers there is nothing to wait for.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(TLSTest, AnAddressGivenAsANumberIsCheckedAgainstTheCertificate) {
    auto r = client(ca_->CertPEM(), *hooks_)->Get({.URL = url("127.0.0.1", "/index.html")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, "<h1>secure</h1>");
}

}  // namespace
}  // namespace platform::http
