// DNS messages: the query's exact bytes, the names it refuses, and how
// answers are read, including every way one can be cut short or spoiled.
#include "inet/dns_message.h"

#include <gtest/gtest.h>

#include "inet/dns.h"
#include "inet/inet.h"
#include "inet/testing/dns_frames.h"

namespace inet::testing {
namespace {

TEST(DNSQuery, LaysOutHeaderLabelsTypeAndClass) {
    auto q = dnsQuery(0xbeef, "www.Example.com");
    ASSERT_TRUE(q);
    Bytes want = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                  3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                  0, 1, 0, 1};
    EXPECT_EQ(*q, want);
}

TEST(DNSQuery, RefusesBadNames) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"a", true},
        {label63 + ".com", true},
        {name253, true},
        {name253 + "c", false},  // 254 bytes
        {"", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},  // the resolver removes one trailing dot before this
        {std::string(64, 'a') + ".com", false},
    };
    for (const auto& c : cases) {
        auto q = dnsQuery(1, c.name);
        EXPECT_EQ(bool(q), c.ok) << c.name.size() << " bytes: " << c.name;
        if (!q) {
            EXPECT_TRUE(q.error().Is(ErrBadName));
        }
    }
}

TEST(DNSAnswer, ReadsAddressesThroughCompressedCNAMEChains) {
    // www.example.com -> web.example.com -> edge.cdn.net, two A records and
    // an AAAA record, each owner name a pointer into the message.
    Bytes q = question("www.example.com");
    Bytes m = dnsReply({.id = 7, .question = q,
                        .answers = {
                            {pointer(12), 5, 1, 300, Bytes{3, 'w', 'e', 'b'} + pointer(16)},
                            {pointer(12), 5, 1, 300, name("edge.cdn.net")},
                            {pointer(12), 1, 1, 120, {192, 0, 2, 1}},
                            {pointer(12), 28, 1, 10, Bytes(16, 1)},
                            {pointer(12), 1, 1, 60, {192, 0, 2, 2}},
                        }});
    auto a = dnsAnswer(m, 7);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->addrs, (std::vector<IPAddr>{{192, 0, 2, 1}, {192, 0, 2, 2}}));
    EXPECT_EQ(a->ttl, std::chrono::seconds(60)) << "the smallest time to live of the A records";
}

TEST(DNSAnswer, LifetimeIsAtMostOneDay) {
    struct Case {
        std::vector<rr> answers;
        std::chrono::seconds ttl;
    } cases[] = {
        {{}, dnsMaxTTL},
        {{{name("a"), 5, 1, 5, name("b")}}, dnsMaxTTL},  // only a CNAME's
        {{{name("a"), 1, 1, 7 * 86400, {1, 2, 3, 4}}}, dnsMaxTTL},
        {{{name("a"), 1, 1, 0xffffffff, {1, 2, 3, 4}}}, dnsMaxTTL},
        {{{name("a"), 1, 1, 0, {1, 2, 3, 4}}}, std::chrono::seconds(0)},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(dnsReply({.id = 1, .question = question("a"), .answers = c.answers}), 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ttl, c.ttl);
    }
}

TEST(DNSAnswer, SkipsRecordsThatAreNotIPv4Addresses) {
    auto a = dnsAnswer(dnsReply({.id = 1,
                                 .question = question("a"),
                                 .answers = {
                                     {name("a"), 1, 3, 9, {1, 1, 1, 1}},     // class CH
                                     {name("a"), 1, 1, 9, {1, 1, 1, 1, 1}},  // 5 bytes
                                     {name("a"), 16, 1, 9, {3, 'x', 'y', 'z'}},
                                     {name("a"), 1, 1, 50, {5, 6, 7, 8}},
                                 }}),
                         1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addrs, std::vector<IPAddr>{IPAddr(5, 6, 7, 8)});
    EXPECT_EQ(a->ttl, std::chrono::seconds(50)) << "skipped records do not lower the lifetime";
}

TEST(DNSAnswer, SortsOutAnswersThatAreNotOurs) {
    Bytes good = dnsReply({.id = 0x1234, .question = question("a"), .answers = {{name("a"), 1, 1, 9, {1, 2, 3, 4}}}});
    Bytes query = good;
    query[2] &= 0x7f;  // a query, not a response
    struct Case {
        const char* what;
        Bytes message;
        uint16_t id;
        platform::Error want;
    } cases[] = {
        {"empty", {}, 0, errMismatch},
        {"11 bytes", head(good, 11), 0x1234, errMismatch},
        {"another identifier", good, 0x1235, errMismatch},
        {"no response bit", query, 0x1234, errMismatch},
        {"name error", dnsReply({.id = 3, .rcode = 3}), 3, ErrNotFound},
        {"server failure", dnsReply({.id = 3, .rcode = 2}), 3, errServer},
        {"refused", dnsReply({.id = 3, .rcode = 5}), 3, errServer},
        {"code 15", dnsReply({.id = 3, .rcode = 15}), 3, errServer},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(c.message, c.id);
        ASSERT_FALSE(a) << c.what;
        EXPECT_TRUE(a.error().Is(c.want)) << c.what << ": " << a.error().Message();
    }
}

TEST(DNSAnswer, MalformedWhenAnythingRunsPastTheEnd) {
    Bytes good = dnsReply({.id = 1, .question = question("host.example"),
                           .answers = {{pointer(12), 1, 1, 9, {1, 2, 3, 4}}}});
    ASSERT_TRUE(dnsAnswer(good, 1));
    // Every cut inside the question or the record leaves it malformed.
    for (size_t n = 13; n < good.size(); n++) {
        auto a = dnsAnswer(head(good, n), 1);
        ASSERT_FALSE(a) << "cut to " << n << " bytes";
        EXPECT_TRUE(a.error().Is(errMalformed)) << n << ": " << a.error().Message();
    }
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"a label length of 64", dnsReply({.id = 1, .question = Bytes{64} + Bytes(64, 'a') + Bytes{0, 0, 1, 0, 1}})},
        {"a label length of 191",
         dnsReply({.id = 1, .question = question("a"), .answers = {{Bytes{191, 0}, 1, 1, 9, {1, 2, 3, 4}}}})},
        {"a pointer cut in half", dnsReply({.id = 1, .question = Bytes{0xc0}})},
        {"more questions than there are", dnsReply({.id = 1, .question = question("a"), .qdcount = 2})},
        {"more records than there are",
         dnsReply({.id = 1, .question = question("a"), .answers = {{name("a"), 1, 1, 9, {1, 2, 3, 4}}}, .ancount = 2})},
        {"data longer than the message",
         dnsReply({.id = 1, .question = question("a"), .answers = {{name("a"), 1, 1, 9, {1, 2, 3, 4}, 5}}})},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(c.message, 1);
        ASSERT_FALSE(a) << c.what;
        EXPECT_TRUE(a.error().Is(errMalformed)) << c.what << ": " << a.error().Message();
    }
}

TEST(DNSAnswer, PointersAreNeverFollowed) {
    // A pointer to itself, in the question and as an owner name: followed,
    // it would never end.
    Bytes m = dnsReply({.id = 1, .question = pointer(12) + Bytes{0, 1, 0, 1},
                        .answers = {{pointer(12 + 6), 1, 1, 9, {9, 9, 9, 9}}}});
    auto a = dnsAnswer(m, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addrs, std::vector<IPAddr>{IPAddr(9, 9, 9, 9)});
}

TEST(QuestionName, ReadsPlainLabelsOnly) {
    struct Case {
        const char* what;
        Bytes message;
        std::optional<std::string> want;
    } cases[] = {
        {"a query", *dnsQuery(1, "WWW.example.com"), "WWW.example.com"},
        {"the root", Bytes(12) + Bytes{0}, ""},
        {"a pointer", Bytes(12) + pointer(12), std::nullopt},
        {"a label length of 64", Bytes(12) + Bytes{64} + Bytes(64, 'a') + Bytes{0}, std::nullopt},
        {"a label past the end", Bytes(12) + Bytes{3, 'a', 'b'}, std::nullopt},
        {"no end", Bytes(12) + Bytes{1, 'a'}, std::nullopt},
        {"no name at all", Bytes(12), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(questionName(c.message), c.want) << c.what;
}

TEST(DNSNameError, AnswersTheQueryWithNoSuchHost) {
    Bytes q = *dnsQuery(0xabcd, "blocked.example");
    q[3] = 0x7f;  // bits the answer keeps (4-6) and bits it replaces
    Bytes a = dnsNameError(q);
    ASSERT_EQ(a.size(), q.size());
    EXPECT_EQ(a[0], 0xab);
    EXPECT_EQ(a[1], 0xcd);
    EXPECT_EQ(a[2], 0x81) << "response bit set, recursion desired kept";
    EXPECT_EQ(a[3], 0xf3) << "recursion available, bits 4-6 kept, code 3";
    EXPECT_TRUE(std::equal(a.begin() + 4, a.end(), q.begin() + 4)) << "the question is unchanged";
    auto read = dnsAnswer(a, 0xabcd);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace inet::testing
