#include <gtest/gtest.h>

#include <chrono>

#include "host/net/command.h"
#include "host/net/status_line.h"

namespace host::net {
namespace {

TEST(ParseCommand, ReadsEachOperationAndItsOptions) {
    struct Case {
        std::vector<std::string> args;
        Command want;
    };
    const Case cases[] = {
        {{"info"}, {.op = "info"}},
        {{"resolve", "example.org"}, {.op = "resolve", .host = "example.org"}},
        {{"ping", "10.0.2.2"}, {.op = "ping", .host = "10.0.2.2", .count = 4, .size = 56}},
        {{"ping", "-c", "2", "host", "-s", "1400"}, {.op = "ping", .host = "host", .count = 2, .size = 1400}},
        {{"get", "http://a/b"}, {.op = "get", .url = "http://a/b"}},
        {{"get", "-o", "out", "https://a/", "--cacert", "ca.pem"},
         {.op = "get", .url = "https://a/", .output = "out", .caFile = "ca.pem"}},
        {{"dial", "10.0.2.2", "8080"}, {.op = "dial", .host = "10.0.2.2", .port = 8080}},
        {{"listen", "65535"}, {.op = "listen", .port = 65535}},
    };
    for (const auto& c : cases) {
        auto got = ParseCommand(c.args);
        ASSERT_TRUE(got) << c.args[0] << ": " << got.error().Message();
        EXPECT_EQ(got->op, c.want.op);
        EXPECT_EQ(got->host, c.want.host);
        EXPECT_EQ(got->port, c.want.port);
        EXPECT_EQ(got->count, c.want.count);
        EXPECT_EQ(got->size, c.want.size);
        EXPECT_EQ(got->url, c.want.url);
        EXPECT_EQ(got->output, c.want.output);
        EXPECT_EQ(got->caFile, c.want.caFile);
    }
}

TEST(ParseCommand, RefusesBadCommandLinesWithAReason) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no command given"},
        {{"fetch", "x"}, "unknown command \"fetch\""},
        {{"info", "extra"}, "info takes no arguments"},
        {{"resolve"}, "resolve takes HOST"},
        {{"ping", "h", "-c", "0"}, "the count must be a number from 1 to 1000000, not \"0\""},
        {{"ping", "h", "-c", "3x"}, "the count must be a number from 1 to 1000000, not \"3x\""},
        {{"ping", "h", "-s", "70000"}, "the size must be a number from 0 to 65507, not \"70000\""},
        {{"ping", "h", "-c"}, "option -c needs a value"},
        {{"ping", "h", "-o", "f"}, "unknown option -o"},
        {{"get", "-o", "f"}, "get takes URL"},
        {{"dial", "h"}, "dial takes HOST PORT"},
        {{"dial", "h", "0"}, "the port must be a number from 1 to 65535, not \"0\""},
        {{"listen", "65536"}, "the port must be a number from 1 to 65535, not \"65536\""},
        {{"listen", "-1"}, "unknown option -1"},
    };
    for (const auto& c : cases) {
        auto got = ParseCommand(c.args);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().Message(), c.message);
    }
}

TEST(StatusLine, SizesAtTheirBoundaries) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 bytes"},       {1023, "1023 bytes"},   {1024, "1 KB"},
        {2047, "1 KB"},       {1048575, "1023 KB"},   {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},  {67108864, "64.0 MB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(SizeText(n), want) << n;
}

TEST(StatusLine, NamesTheFinalHostStatusSizeEncryptionAndTime) {
    platform::http::Response r{.status = 404, .reason = "Not Found", .host = "b.example", .tls = true, .bodyBytes = 2048};
    EXPECT_EQ(StatusLine(r, std::chrono::milliseconds(1260)), "b.example · 404 Not Found · 2 KB · encrypted · 1.3 s");
    r.tls = false;
    EXPECT_EQ(StatusLine(r, std::chrono::milliseconds(40)), "b.example · 404 Not Found · 2 KB · not encrypted · 0.0 s");
}

}  // namespace
}  // namespace host::net
