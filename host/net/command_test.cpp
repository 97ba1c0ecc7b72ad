/*
 * Checks command-line parsing and the text of the download status line. The parsing tests run
 * tables of argument lists through ParseCommand, one table for accepted lines and one for refused
 * lines with their exact messages. The status line tests compare whole strings, so a change of
 * wording or rounding shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host/net/command.h"
#include "host/net/status_line.h"

namespace host::net {
namespace {

TEST(ParseCommand, ReadsEachOperationAndItsOptions) {
    struct Case {
        std::vector<std::string> Args;
        Command Want;
    };
    // Fields not named in a row keep Command's defaults, so the comparisons also catch an
    // operation that sets a field it should leave alone. The second ping row has options on both
    // sides of the host.
    const Case cases[] = {
        {{"info"}, {.Op = "info"}},
        {{"resolve", "example.org"}, {.Op = "resolve", .Host = "example.org"}},
        {{"ping", "10.0.2.2"}, {.Op = "ping", .Host = "10.0.2.2", .Count = 4, .Size = 56}},
        {{"ping", "-c", "2", "host", "-s", "1400"}, {.Op = "ping", .Host = "host", .Count = 2, .Size = 1400}},
        {{"get", "http://a/b"}, {.Op = "get", .URL = "http://a/b"}},
        {{"get", "-o", "out", "https://a/", "--cacert", "ca.pem"},
         {.Op = "get", .URL = "https://a/", .Output = "out", .CaFile = "ca.pem"}},
        {{"dial", "10.0.2.2", "8080"}, {.Op = "dial", .Host = "10.0.2.2", .Port = 8080}},
        {{"listen", "65535"}, {.Op = "listen", .Port = 65535}},
    };
    for (const auto& c : cases) {
        auto got = ParseCommand(c.Args);
        // ASSERT ends the test here because the lines below read the parsed value. Args[0] exists
        // in each row of this table.
        ASSERT_TRUE(got) << c.Args[0] << ": " << got.error().Message();
        EXPECT_EQ(got->Op, c.Want.Op);
        EXPECT_EQ(got->Host, c.Want.Host);
        EXPECT_EQ(got->Port, c.Want.Port);
        EXPECT_EQ(got->Count, c.Want.Count);
        EXPECT_EQ(got->Size, c.Want.Size);
        EXPECT_EQ(got->URL, c.Want.URL);
        EXPECT_EQ(got->Output, c.Want.Output);
        EXPECT_EQ(got->CaFile, c.Want.CaFile);
    }
}

TEST(ParseCommand, RefusesBadCommandLinesWithAReason) {
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    // Some rows depend on the order of checks: in "get -o f" the f is used up as the option's
    // value, so no URL is left and the count check fails.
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
        auto got = ParseCommand(c.Args);
        // Labelled with the message, since the first row has no arguments to name it by.
        ASSERT_FALSE(got) << c.Message;
        EXPECT_EQ(got.error().Message(), c.Message);
    }
}

TEST(StatusLine, SizesAtTheirBoundaries) {
    // Values sit on both sides of each change of unit. Kilobytes are cut to whole numbers, so 2047
    // gives 1 KB; megabytes carry one decimal, 1572864 / 1048576 = 1.5.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 bytes"},       {1023, "1023 bytes"},   {1024, "1 KB"},
        {2047, "1 KB"},       {1048575, "1023 KB"},   {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},  {67108864, "64.0 MB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(SizeText(n), want) << n;
}

TEST(StatusLine, NamesTheFinalHostStatusSizeEncryptionAndTime) {
    platform::http::Response r{.Status = 404, .Reason = "Not Found", .Host = "b.example", .TLS = true, .BodyBytes = 2048};
    // 1260 ms is rounded to one decimal, 1.3 s.
    EXPECT_EQ(StatusLine(r, std::chrono::milliseconds(1260)), "b.example · 404 Not Found · 2 KB · encrypted · 1.3 s");
    r.TLS = false;
    EXPECT_EQ(StatusLine(r, std::chrono::milliseconds(40)), "b.example · 404 Not Found · 2 KB · not encrypted · 0.0 s");
}

}  // namespace
}  // namespace host::net
