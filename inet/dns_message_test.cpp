// DNS messages: the query's exact bytes, the names it refuses, and how
// answers are read, including every way one can be cut short or spoiled.
#include "inet/records/dns_message.h"

#include <gtest/gtest.h>

#include "inet/dns.h"
#include "inet/inet.h"
#include "inet/testing/dns_frames.h"

namespace inet::testing {
namespace {

// After the identifier come flags 0x0100 (recursion desired), a question count of 1 and three zero
// counts. The labels keep the case they were given, so a caller that wants lower case must convert
// first.
TEST(DNSQuery, LaysOutHeaderLabelsTypeAndClass) {
    auto q = dnsQuery(0xbeef, "www.Example.com");
    ASSERT_TRUE(q);
    Bytes want = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                  3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                  0, 1, 0, 1};
    EXPECT_EQ(*q, want);
}

// Empty labels are met while splitting: in "a..b" the second label starts at 2, where the next dot
// also is, so its length is 0.
TEST(DNSQuery, RefusesBadNames) {
    const std::string label63(63, 'a');
    // 3 * 63 + 3 dots + 61 = 253, the longest name allowed. One more byte makes the last label 62,
    // still within its own limit, so only the total can refuse that name.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string Name;
        bool Ok;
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
        auto q = dnsQuery(1, c.Name);
        EXPECT_EQ(bool(q), c.Ok) << c.Name.size() << " bytes: " << c.Name;
        if (!q) {
            EXPECT_TRUE(q.error().Is(ErrBadName));
        }
    }
}

TEST(DNSAnswer, ReadsAddressesThroughCompressedCNAMEChains) {
    // www.example.com -> web.example.com -> edge.cdn.net, two A records and
    // an AAAA record, each owner name a pointer into the message: the
    // records start at 33 (12 + the 21-byte question); the first CNAME's
    // target is at 45, the second's at 63.
    Bytes q = Question("www.example.com");
    // Pointer(16) skips the four bytes of the "www" label at 12, so the first target reads
    // web.example.com. That data fills bytes 45 to 50; the next record's 2-byte owner and 10 fixed
    // bytes then put its data at 63.
    Bytes m = DNSReply({.ID = 7, .Question = q,
                        .Answers = {
                            {Pointer(12), 5, 1, 300, Bytes{3, 'w', 'e', 'b'} + Pointer(16)},
                            {Pointer(45), 5, 1, 300, name("edge.cdn.net")},
                            {Pointer(63), 1, 1, 120, {192, 0, 2, 1}},
                            {Pointer(63), 28, 1, 10, Bytes(16, 1)},
                            {Pointer(63), 1, 1, 60, {192, 0, 2, 2}},
                        }});
    auto a = dnsAnswer(m, 7, "www.example.com");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Addrs, (std::vector<IPAddr>{{192, 0, 2, 1}, {192, 0, 2, 2}}));
    // The AAAA record's 10 is lower but gives no address, so it does not count.
    EXPECT_EQ(a->TTL, std::chrono::seconds(60)) << "the smallest time to live of the A records";
}

// An address counts when its owner is the name asked for or is reached from it through CNAME
// records, wherever they stand: in "records in any order" the address comes before the aliases
// that lead to it. In the loop, b.example is still an alias, so its address counts and the walk
// must end by itself. The empty CNAME data is directly followed by the next record's owner; a
// reader running on into it would take that as the target and accept the forged address.
TEST(DNSAnswer, OnlyTheQuestionsNameAndItsAliasesGiveAddresses) {
    const Bytes ours = {192, 0, 2, 1};
    const Bytes forged = {6, 6, 6, 6};
    struct Case {
        const char* What;
        std::vector<ResourceRecord> Answers;
        std::vector<IPAddr> Want;
    } cases[] = {
        {"another name's record", {{name("bank.example"), 1, 1, 9, forged}, {name("host.example"), 1, 1, 9, ours}},
         {{192, 0, 2, 1}}},
        {"owner in another case", {{name("HOST.Example"), 1, 1, 9, ours}}, {{192, 0, 2, 1}}},
        {"records in any order",
         {{name("c.example"), 1, 1, 9, ours}, {name("b.example"), 5, 1, 9, name("c.example")},
          {name("host.example"), 5, 1, 9, name("b.example")}},
         {{192, 0, 2, 1}}},
        {"an alias of another name",
         {{name("bank.example"), 5, 1, 9, name("evil.example")}, {name("evil.example"), 1, 1, 9, forged}},
         {}},
        {"a chain that loops",
         {{name("host.example"), 5, 1, 9, name("b.example")}, {name("b.example"), 5, 1, 9, name("host.example")},
          {name("b.example"), 1, 1, 9, ours}},
         {{192, 0, 2, 1}}},
        // "host.example" as one label with a dot in it is another name.
        {"a label with a dot", {{Bytes{12} + Bytes{'h', 'o', 's', 't', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}, 1, 1, 9, forged}},
         {}},
        {"the chain's target outside its data",
         {{name("host.example"), 5, 1, 9, Bytes{}}, {name(""), 1, 1, 9, forged}},
         {}},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(DNSReply({.ID = 1, .Question = Question("host.example"), .Answers = c.Answers}), 1,
                           "host.example");
        // A well-formed answer without a usable address is a success with an empty list, not an
        // error.
        ASSERT_TRUE(a) << c.What << ": " << a.error().Message();
        EXPECT_EQ(a->Addrs, c.Want) << c.What;
    }
}

// With 16 aliases the address belongs to alias15.example; with 17 it belongs to alias16.example,
// one step too far. Passing the limit gives no addresses but no error either.
TEST(DNSAnswer, FollowsAChainOfSixteenAliasesAndNoMore) {
    for (int length : {16, 17}) {
        std::vector<ResourceRecord> answers;
        std::string owner = "host.example";
        for (int i = 0; i < length; i++) {
            std::string next = "alias" + std::to_string(i) + ".example";
            answers.push_back({name(owner), 5, 1, 9, name(next)});
            owner = next;
        }
        answers.push_back({name(owner), 1, 1, 9, {192, 0, 2, 1}});
        auto a = dnsAnswer(DNSReply({.ID = 1, .Question = Question("host.example"), .Answers = answers}), 1,
                           "host.example");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Addrs.size(), length <= 16 ? 1u : 0u) << length << " aliases";
    }
}

// Only an A record that gives an address lowers the lifetime from dnsMaxTTL, so the lone CNAME's 5
// seconds change nothing. 0xffffffff must be read as unsigned: as a signed 32-bit number it would
// be -1, and the minimum would pick it.
TEST(DNSAnswer, LifetimeIsAtMostOneDay) {
    struct Case {
        std::vector<ResourceRecord> Answers;
        std::chrono::seconds TTL;
    } cases[] = {
        {{}, dnsMaxTTL},
        {{{name("a"), 5, 1, 5, name("b")}}, dnsMaxTTL},  // only a CNAME's
        {{{name("a"), 1, 1, 7 * 86400, {1, 2, 3, 4}}}, dnsMaxTTL},
        {{{name("a"), 1, 1, 0xffffffff, {1, 2, 3, 4}}}, dnsMaxTTL},
        {{{name("a"), 1, 1, 0, {1, 2, 3, 4}}}, std::chrono::seconds(0)},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(DNSReply({.ID = 1, .Question = Question("a"), .Answers = c.Answers}), 1, "a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->TTL, c.TTL);
    }
}

// Type, class and data length must all fit. Records that do not fit still have to be stepped over
// by their exact length, or the last one would be read from the wrong place.
TEST(DNSAnswer, SkipsRecordsThatAreNotIPv4Addresses) {
    auto a = dnsAnswer(DNSReply({.ID = 1,
                                 .Question = Question("a"),
                                 .Answers = {
                                     {name("a"), 1, 3, 9, {1, 1, 1, 1}},     // class CH
                                     {name("a"), 1, 1, 9, {1, 1, 1, 1, 1}},  // 5 bytes
                                     {name("a"), 16, 1, 9, {3, 'x', 'y', 'z'}},
                                     {name("a"), 1, 1, 50, {5, 6, 7, 8}},
                                 }}),
                         1, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addrs, std::vector<IPAddr>{IPAddr(5, 6, 7, 8)});
    EXPECT_EQ(a->TTL, std::chrono::seconds(50)) << "skipped records do not lower the lifetime";
}

// Cases wrong in two ways fix the order of the checks. A reply to another question is errMismatch
// even with code 3, so it cannot make our name look absent. A truncated reply is
// errTruncatedAnswer whatever its code, since the resolver can still ask for the whole answer over
// TCP.
TEST(DNSAnswer, SortsOutAnswersThatAreNotOurs) {
    const std::vector<ResourceRecord> answers = {{name("a"), 1, 1, 9, {1, 2, 3, 4}}};
    Bytes good = DNSReply({.ID = 0x1234, .Question = Question("a"), .Answers = answers});
    Bytes query = good;
    query[2] &= 0x7f;  // a query, not a response
    // Differs from the good reply in the question alone; identifier and records would pass.
    auto asking = [&](Bytes question) { return DNSReply({.ID = 0x1234, .Question = question, .Answers = answers}); };
    struct Case {
        const char* What;
        Bytes Message;
        uint16_t ID;
        platform::Error Want;
    } cases[] = {
        {"empty", {}, 0, errMismatch},
        {"11 bytes", Head(good, 11), 0x1234, errMismatch},
        {"another identifier", good, 0x1235, errMismatch},
        {"no response bit", query, 0x1234, errMismatch},
        {"no question", DNSReply({.ID = 0x1234, .Answers = answers}), 0x1234, errMismatch},
        {"two questions", DNSReply({.ID = 0x1234, .Question = Question("a") + Question("a"), .Answers = answers,
                                    .Qdcount = 2}),
         0x1234, errMismatch},
        {"another name", asking(Question("b")), 0x1234, errMismatch},
        {"a longer name", asking(Question("a.a")), 0x1234, errMismatch},
        {"type AAAA", asking(name("a") + Bytes{0, 28, 0, 1}), 0x1234, errMismatch},
        {"class CH", asking(name("a") + Bytes{0, 1, 0, 3}), 0x1234, errMismatch},
        {"no such host for another name", DNSReply({.ID = 3, .Rcode = 3, .Question = Question("b")}), 3, errMismatch},
        {"truncated", DNSReply({.ID = 3, .Truncated = true, .Question = Question("a"), .Answers = answers}), 3,
         errTruncatedAnswer},
        {"truncated name error", DNSReply({.ID = 3, .Rcode = 3, .Truncated = true, .Question = Question("a")}), 3,
         errTruncatedAnswer},
        {"name error", DNSReply({.ID = 3, .Rcode = 3, .Question = Question("a")}), 3, ErrNotFound},
        {"server failure", DNSReply({.ID = 3, .Rcode = 2, .Question = Question("a")}), 3, errServer},
        {"refused", DNSReply({.ID = 3, .Rcode = 5, .Question = Question("a")}), 3, errServer},
        {"code 15", DNSReply({.ID = 3, .Rcode = 15, .Question = Question("a")}), 3, errServer},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(c.Message, c.ID, "a");
        ASSERT_FALSE(a) << c.What;
        EXPECT_TRUE(a.error().Is(c.Want)) << c.What << ": " << a.error().Message();
    }
}

// The owner points to the question and so is read in the same mixed case: both the question and
// the owner must be compared without regard to case.
TEST(DNSAnswer, TheQuestionMatchesInAnyCase) {
    Bytes m = DNSReply({.ID = 5, .Question = Question("WWW.Example.COM"), .Answers = {{Pointer(12), 1, 1, 9, {192, 0, 2, 3}}}});
    auto a = dnsAnswer(m, 5, "www.example.com");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Addrs, std::vector<IPAddr>{IPAddr(192, 0, 2, 3)});
}

// The question ends at 12 + 14 + 4 = 30 and the record at 30 + 2 + 10 + 4 = 46, so the cuts run
// from 13 to 45 bytes. Below 12 bytes the header itself is incomplete, which is errMismatch
// instead.
TEST(DNSAnswer, MalformedWhenAnythingRunsPastTheEnd) {
    Bytes good = DNSReply({.ID = 1, .Question = Question("host.example"),
                           .Answers = {{Pointer(12), 1, 1, 9, {1, 2, 3, 4}}}});
    ASSERT_TRUE(dnsAnswer(good, 1, "host.example"));
    // Every cut inside the question or the record leaves it malformed.
    for (size_t n = 13; n < good.size(); n++) {
        auto a = dnsAnswer(Head(good, n), 1, "host.example");
        ASSERT_FALSE(a) << "cut to " << n << " bytes";
        EXPECT_TRUE(a.error().Is(errMalformed)) << n << ": " << a.error().Message();
    }
    // Length bytes from 64 to 191 are neither a label length nor the start of a pointer, and both
    // ends of that range are tried. The 64 has all its 64 letters behind it, so the length itself
    // is at fault and not a missing byte.
    struct Case {
        const char* What;
        Bytes Message;
    } cases[] = {
        {"a label length of 64", DNSReply({.ID = 1, .Question = Bytes{64} + Bytes(64, 'a') + Bytes{0, 0, 1, 0, 1}})},
        {"a label length of 191",
         DNSReply({.ID = 1, .Question = Question("a"), .Answers = {{Bytes{191, 0}, 1, 1, 9, {1, 2, 3, 4}}}})},
        {"a pointer cut in half", DNSReply({.ID = 1, .Question = Bytes{0xc0}})},
        {"more records than there are",
         DNSReply({.ID = 1, .Question = Question("a"), .Answers = {{name("a"), 1, 1, 9, {1, 2, 3, 4}}}, .Ancount = 2})},
        {"data longer than the message",
         DNSReply({.ID = 1, .Question = Question("a"), .Answers = {{name("a"), 1, 1, 9, {1, 2, 3, 4}, 5}}})},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(c.Message, 1, "a");
        ASSERT_FALSE(a) << c.What;
        EXPECT_TRUE(a.error().Is(errMalformed)) << c.What << ": " << a.error().Message();
    }
}

TEST(DNSAnswer, PointersLeadOnlyBackwardsAndNamesStayShort) {
    // Labels of 63 bytes in a record's data (from byte 32), each but the
    // first ending in a pointer to the one before: five make a name of 321
    // bytes for an owner that points to the last (at 32 + 65 + 3 * 66).
    Bytes pieces = Bytes{63} + Bytes(63, 'x') + Bytes{0};
    // `at` is the start of the piece written last: 32, 97, 163, 229. The first piece takes 65
    // bytes because it ends in a zero byte, the others 66 with their 2-byte pointer; the fifth
    // starts at 295.
    for (uint16_t at = 32; at < 32 + 65 + 3 * 66; at += at == 32 ? 65 : 66)
        pieces = pieces + Bytes{63} + Bytes(63, 'x') + Pointer(at);
    const ResourceRecord address = {name("a"), 1, 1, 9, {9, 9, 9, 9}};
    // The first record starts at 12 + 7 = 19, so Pointer(19) as its owner is its own target.
    // Pointer(21) aims at the record's type, whose high byte 0 would read as a complete empty
    // name: only its direction makes it malformed.
    struct Case {
        const char* What;
        Bytes Question;
        std::vector<ResourceRecord> Answers;
    } cases[] = {
        // Followed, a pointer to itself would never end.
        {"a question pointing to itself", Pointer(12) + Bytes{0, 1, 0, 1}, {address}},
        {"an owner pointing to itself", Question("a"), {{Pointer(12 + 7), 1, 1, 9, {9, 9, 9, 9}}}},
        {"an owner pointing forward", Question("a"), {{Pointer(12 + 7 + 2), 1, 1, 9, {9, 9, 9, 9}}}},
        {"a pointer past the end", Question("a"), {{Pointer(4000), 1, 1, 9, {9, 9, 9, 9}}}},
        {"a name of more than 255 bytes", Question("a"),
         {{name("a"), 16, 1, 9, pieces}, {Pointer(32 + 65 + 3 * 66), 1, 1, 9, {9, 9, 9, 9}}}},
    };
    for (const auto& c : cases) {
        auto a = dnsAnswer(DNSReply({.ID = 1, .Question = c.Question, .Answers = c.Answers}), 1, "a");
        ASSERT_FALSE(a) << c.What;
        EXPECT_TRUE(a.error().Is(errMalformed)) << c.What << ": " << a.error().Message();
    }
    // Three of the pieces make a name of 193 bytes, which is read.
    auto a = dnsAnswer(DNSReply({.ID = 1, .Question = Question("a"),
                                 .Answers = {{name("a"), 16, 1, 9, pieces}, {Pointer(32 + 65 + 66), 1, 1, 9, {9, 9, 9, 9}}}}),
                       1, "a");
    // This owner is not "a", so its record gives no address; the test asks only that the message
    // is accepted.
    EXPECT_TRUE(a) << a.error().Message();
}

// The root gives an empty string, which callers must tell from no value, the sign of an unreadable
// name. The zeroed headers show that the question count is not consulted: reading starts at byte
// 12 regardless.
TEST(QuestionName, ReadsPlainLabelsOnly) {
    struct Case {
        const char* What;
        Bytes Message;
        std::optional<std::string> Want;
    } cases[] = {
        {"a query", *dnsQuery(1, "WWW.example.com"), "WWW.example.com"},
        {"the root", Bytes(12) + Bytes{0}, ""},
        {"a pointer", Bytes(12) + Pointer(12), std::nullopt},
        {"a label length of 64", Bytes(12) + Bytes{64} + Bytes(64, 'a') + Bytes{0}, std::nullopt},
        {"a label past the end", Bytes(12) + Bytes{3, 'a', 'b'}, std::nullopt},
        {"no end", Bytes(12) + Bytes{1, 'a'}, std::nullopt},
        {"no name at all", Bytes(12), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(questionName(c.Message), c.Want) << c.What;
}

TEST(DNSNameError, AnswersTheQueryWithNoSuchHost) {
    Bytes q = *dnsQuery(0xabcd, "blocked.example");
    // 0x7f & 0x70 is 0x70, and | 0x83 makes 0xf3. Were the low four bits not cleared first, the
    // code would read 15 instead of 3.
    q[3] = 0x7f;  // bits the answer keeps (4-6) and bits it replaces
    Bytes a = DNSNameError(q);
    ASSERT_EQ(a.size(), q.size());
    EXPECT_EQ(a[0], 0xab);
    EXPECT_EQ(a[1], 0xcd);
    EXPECT_EQ(a[2], 0x81) << "response bit set, recursion desired kept";
    EXPECT_EQ(a[3], 0xf3) << "recursion available, bits 4-6 kept, code 3";
    EXPECT_TRUE(std::equal(a.begin() + 4, a.end(), q.begin() + 4)) << "the question is unchanged";
    // Read back as a client would: response bit, identifier and question all match, so the code is
    // reached and gives ErrNotFound.
    auto read = dnsAnswer(a, 0xabcd, "blocked.example");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace inet::testing
