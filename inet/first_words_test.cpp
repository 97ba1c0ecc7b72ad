// Reading the server name of a TLS ClientHello and the host of an HTTP
// request, from well-formed, truncated and hostile first bytes.
#include <gtest/gtest.h>

#include <string>

#include "inet/first_words.h"
#include "inet/testing/client_hello.h"

namespace inet::testing {
namespace {

// Feeds byte sequences to the two readers and compares the name they give, where empty text means
// that none was found. The TLS tests build a whole record from ClientHelloFields, then cut it
// short or overwrite a length at a computed offset, so that one field at a time is wrong. The HTTP
// tests write the request as text and turn it into bytes. The last test calls netSplitHostPort,
// which httpHost uses to drop a port, directly.
std::vector<uint8_t> bytesOf(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// `n` must not exceed the size of `b`; it is not checked.
std::vector<uint8_t> firstBytes(const std::vector<uint8_t>& b, size_t n) { return {b.begin(), b.begin() + n}; }

// Offset of the extensions' total length in a record built from `f`.
size_t extensionsAt(const ClientHelloFields& f) { return 5 + 4 + 2 + 32 + 1 + f.SessionID + 2 + f.CipherSuites + 2; }

// Entries of other types are stepped over by their length, so of types 7, 0 and 0 the second entry
// wins and "late" is not reached. A server-name extension is read only when its body is longer
// than four bytes, which is why the body {0, 2, 0, 0} gives no name.
TEST(ServerName, ReadsTheFirstHostName) {
    const std::vector<uint8_t> grease = {0, 0, 0, 0};
    struct Case {
        const char* Name;
        ClientHelloFields Fields;
        std::string Want;
    } cases[] = {
        {"one name", {.Names = {{0, "example.com"}}}, "example.com"},
        {"after other extensions", {.Names = {{0, "a.example"}}, .Before = {{0x0a0a, grease}, {43, {2, 3, 4}}}},
         "a.example"},
        {"no session identifier", {.Names = {{0, "x.org"}}, .SessionID = 0}, "x.org"},
        {"first entry of the host type", {.Names = {{7, "other"}, {0, "host.example"}, {0, "late"}}},
         "host.example"},
        {"no server-name extension", {.Before = {{43, {2, 3, 4}}}}, ""},
        {"only other name types", {.Names = {{1, "other"}}}, ""},
        {"an extension of four bytes is no list", {.Before = {{0, {0, 2, 0, 0}}}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serverName(ClientHello(c.Fields)), c.Want) << c.Name;
    }
}

// Every proper prefix of a ClientHello that ends inside the name gives no
// name, never a part of one or a read past the end.
TEST(ServerName, TruncatedHelloGivesNoName) {
    // The name is the last thing in this record, so any cut damages or removes it. With one byte
    // missing, the extension still states 16 bytes (2 for the list length, 1 for the type, 2 for
    // the name length, 11 for the name) but 15 are left, and serverName() gives up.
    const auto hello = ClientHello({.Names = {{0, "example.com"}}});
    for (size_t n = 0; n < hello.size(); n++) {
        const std::vector<uint8_t> part(hello.begin(), hello.begin() + n);
        EXPECT_EQ(serverName(part), "") << n << " bytes";
    }
    // Shows that the empty results above come from the cuts and not from the record itself.
    EXPECT_EQ(serverName(hello), "example.com");
}

TEST(ServerName, HostileLengths) {
    const ClientHelloFields fields{.Names = {{0, "example.com"}}};
    const size_t ext = extensionsAt(fields);  // extensions' total length, then the server-name extension
    // Overwrites bytes of a newly built record without changing its size, so `at` plus the length
    // of `with` must stay within it. Building anew keeps one row's damage out of the next.
    auto spoil = [&](size_t at, std::vector<uint8_t> with) {
        auto b = ClientHello(fields);
        std::copy(with.begin(), with.end(), b.begin() + at);
        return b;
    };
    // Offsets count from the record's start: 43 is the session identifier's length, and 44 + 32
    // the cipher suites' length behind a 32-byte identifier. From `ext`, 2 bytes of total and 2 of
    // type lead to the extension's length at ext + 4; the name's length is at ext + 9, past the
    // total (2), extension header (4), list length (2) and name type (1). A total of 6 leaves 2
    // bytes after the extension header, too few for the 16 stated.
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        std::string Want;
    } cases[] = {
        {"not a handshake record", spoil(0, {23}), ""},
        {"not a ClientHello", spoil(5, {2}), ""},
        {"session identifier past the end", spoil(43, {0xff}), ""},
        {"cipher suites past the end", spoil(44 + 32, {0xff, 0xff}), ""},
        // The extensions are walked within the bytes present.
        {"extensions' total longer than the bytes", spoil(ext, {0xff, 0xff}), "example.com"},
        {"extensions' total shorter than the server name", spoil(ext, {0, 6}), ""},
        {"server-name extension longer than what remains", spoil(ext + 4, {0xff, 0xff}), ""},
        {"name entry longer than what remains", spoil(ext + 2 + 4 + 2 + 1, {0xff, 0xff}), ""},
        {"name entry of zero length", spoil(ext + 2 + 4 + 2 + 1, {0, 0}), ""},
        {"nine zero bytes", std::vector<uint8_t>(9, 0), ""},
        {"eight bytes of a ClientHello", firstBytes(ClientHello(fields), 8), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serverName(c.Bytes), c.Want) << c.Name;
    }
}

// The request line must be longer than 8 bytes and end in a known version; "A HTTP/1.1" has 10 and
// passes. Header names are trimmed and compared without regard to case, and the search ends at the
// empty line. "[::1]:80" stays whole because the host part holds colons itself, so the split fails
// and the value is used as it is.
TEST(HTTPHost, ReadsTheHostHeader) {
    struct Case {
        const char* Name;
        std::string Request;
        std::string Want;
    } cases[] = {
        {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: example.com\r\n\r\n", "example.com"},
        {"after other headers", "GET /a HTTP/1.1\r\nAccept: */*\r\nHost: b.example\r\n\r\n", "b.example"},
        {"letter case and spaces", "GET / HTTP/1.1\r\n  hOsT  :   Example.COM  \r\n\r\n", "Example.COM"},
        {"port removed", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "example.com"},
        {"bracketed IPv6 kept whole", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]:80"},
        {"first Host header", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "one"},
        {"lines without a colon skipped", "GET / HTTP/1.1\r\nnonsense\r\nHost: c.example\r\n\r\n", "c.example"},
        {"header after the empty line", "GET / HTTP/1.1\r\n\r\nHost: example.com\r\n\r\n", ""},
        {"HTTP/2 request line", "GET / HTTP/2\r\nHost: example.com\r\n\r\n", ""},
        {"no line end", "GET / HTTP/1.1", ""},
        {"short request line", "A HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
        {"lower-case version", "GET / http/1.1\r\nHost: example.com\r\n\r\n", ""},
        {"host line without an end", "GET / HTTP/1.1\r\nHost: example.com", ""},
        {"hostname-like header", "GET / HTTP/1.1\r\nX-Host: example.com\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(httpHost(bytesOf(c.Request)), c.Want) << c.Name;
    }
}

// Only the first 4,096 bytes are read: a Host line whose end lies beyond
// them is not seen.
TEST(HTTPHost, LooksAtTheFirst4096Bytes) {
    const std::string line = "GET / HTTP/1.1\r\n";
    const std::string host = "Host: example.com\r\n\r\n";
    // Builds a request of exactly `total` bytes. The fixed parts take 16 + 21 bytes and the
    // filler's "X: " and "\r\n" another 5, so `total` must be at least 42 or the unsigned
    // subtraction wraps. For 4098 the filler holds 4056 letters.
    auto padded = [&](size_t total) {
        std::string filler = "X: " + std::string(total - line.size() - host.size() - 5, 'a') + "\r\n";
        return line + filler + host;
    };
    // The Host line's "\r\n" ends 2 bytes before the request does.
    EXPECT_EQ(httpHost(bytesOf(padded(4098))), "example.com");
    // One byte more moves the "\n" of the Host line to position 4097, outside the limit, and a
    // line without its full "\r\n" is not read.
    EXPECT_EQ(httpHost(bytesOf(padded(4099))), "");
}

// Either side may be empty and the port is not checked to be a number. A second colon makes the
// split ambiguous, so "a:b:c" fails just like text without a colon.
TEST(SplitHostPort, Cases) {
    struct Case {
        const char* Text;
        bool Ok;
        // Left empty and not compared in rows that expect a failure.
        std::string Host, port;
    } cases[] = {
        {"example.com:8080", true, "example.com", "8080"},
        {"example.com:", true, "example.com", ""},
        {":80", true, "", "80"},
        {"example.com", false, "", ""},
        {"[::1]:80", false, "", ""},
        {"a:b:c", false, "", ""},
    };
    for (const auto& c : cases) {
        auto got = netSplitHostPort(c.Text);
        // An ASSERT, because the lines below read either the error or the value, and only one of
        // them exists.
        ASSERT_EQ(got.has_value(), c.Ok) << c.Text;
        if (!c.Ok) {
            EXPECT_TRUE(got.error().Is(errNoPort));
            EXPECT_EQ(got.error().Message(), "no port");
            // A failed split has no host or port to compare.
            continue;
        }
        EXPECT_EQ(got->first, c.Host) << c.Text;
        EXPECT_EQ(got->second, c.port) << c.Text;
    }
}

}  // namespace
}  // namespace inet::testing
