// The resolver and the forwarder against scripted name servers on the link:
// the test reads each query the stack sends and answers it (or not) by
// hand. The cache's clock is the test's; only the waits for answers are
// real, shortened where a test lets servers stay silent.
#include "inet/dns.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "inet/ip4_header.h"
#include "inet/records/dns_message.h"
#include "inet/tcp_conn.h"
#include "inet/tcp_segment.h"
#include "inet/testing/dns_frames.h"
#include "inet/testing/stack_fixture.h"
#include "platform/task.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

const IPAddr server1 = peerIP;
const IPAddr server2{10, 0, 0, 10};
const HardwareAddr server2MAC = otherMAC;

using Addrs = std::vector<IPAddr>;

class DNSTest : public StackTest {
protected:
    DNSTest() { setUp({server1, server2}); }
    ~DNSTest() override { background_.Join(); }

    // A configured stack that knows both servers' hardware addresses. Long
    // waits, so that a busy machine cannot make a server seem silent.
    void setUp(std::vector<IPAddr> servers) {
        background_.Join();
        reset();
        stack_->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, std::move(servers)});
        stack_->SetDNSWait(30s);
        learnPeer(peerMAC, server1);
        learnPeer(server2MAC, server2);
    }

    // A look-up on a task of its own.
    std::future<platform::Result<Addrs>> lookUp(std::string name) {
        auto done = std::make_shared<std::promise<platform::Result<Addrs>>>();
        auto result = done->get_future();
        background_.Join();
        background_ = platform::Task([this, done, name] { done->set_value(stack_->LookupHost(name)); });
        return result;
    }
    std::future<platform::Result<Bytes>> forward(Bytes query) {
        auto done = std::make_shared<std::promise<platform::Result<Bytes>>>();
        auto result = done->get_future();
        background_.Join();
        background_ = platform::Task([this, done, query] { done->set_value(stack_->ForwardDNS(query)); });
        return result;
    }

    // The next datagram the stack sends, which must be a query to port 53.
    SentUDP query() {
        for (;;) {
            auto f = device_->Next();
            if (!f) {
                ADD_FAILURE() << "no query was sent";
                return {};
            }
            if (auto d = ReadUDP(*f)) {
                EXPECT_EQ(d->DstPort, dnsPort);
                EXPECT_GE(d->SrcPort, Stack::firstEphemeral);
                return *d;
            }
        }
    }

    // A datagram from a server to the port a query came from.
    void reply(const SentUDP& q, const Bytes& payload, uint16_t fromPort = dnsPort, std::optional<IPAddr> from = {}) {
        IPAddr src = from.value_or(q.Dst);
        HardwareAddr mac = src == server2 ? server2MAC : peerMAC;
        input(Ethernet(ourMAC, mac, 0x0800,
                       IPv4({.Src = src, .Dst = ourIP, .Proto = 17}, udp(src, ourIP, fromPort, q.SrcPort, payload))));
    }
    // The server's answer to a query, with the query's identifier and question.
    void answer(const SentUDP& q, std::vector<ResourceRecord> records, uint8_t rcode = 0) {
        if (q.Payload.size() < dnsHeader) return;  // no query: the failure is reported
        Bytes question(q.Payload.begin() + dnsHeader, q.Payload.end());
        reply(q, DNSReply({.ID = DNSID(q.Payload), .Rcode = rcode, .Question = question, .Answers = records}));
    }
    static ResourceRecord a(IPAddr addr, uint32_t ttl = 300) {
        auto b = addr.Bytes();
        return {Pointer(12), dnsTypeA, dnsClass, ttl, Bytes(b.begin(), b.end())};
    }

    // The server's truncated answer: the question and no records.
    void truncated(const SentUDP& q) {
        Bytes question(q.Payload.begin() + dnsHeader, q.Payload.end());
        reply(q, DNSReply({.ID = DNSID(q.Payload), .Truncated = true, .Question = question}));
    }

    // The next TCP segment the stack sends to `server`; other frames are
    // passed over.
    struct SegmentSent {
        TCPHeader H;
        Bytes data;
    };
    std::optional<SegmentSent> segment(IPAddr server = server1) {
        while (auto f = device_->Next()) {
            std::span<const uint8_t> frame(*f);
            auto ip = IPv4Header::Parse(frame.subspan(14));
            if (Get16(frame.data() + 12) != 0x0800 || !ip || ip->Protocol != 6 || ip->Dst != server) continue;
            auto message = frame.subspan(14 + ip->HeaderLength, ip->TotalLength - ip->HeaderLength);
            auto h = TCPHeader::Parse(message, ourIP, server);
            if (!h) continue;
            return SegmentSent{*h, Bytes(message.begin() + h->Length, message.end())};
        }
        ADD_FAILURE() << "no TCP segment was sent";
        return std::nullopt;
    }
    // A server's port 53 sends a segment to the stack's port `to`.
    void segmentTo(uint16_t to, TCPFields f, const Bytes& data = {}, IPAddr from = server1) {
        f.SrcPort = dnsPort;
        f.DstPort = to;
        input(Ethernet(ourMAC, from == server2 ? server2MAC : peerMAC, 0x0800,
                       IPv4({.Src = from, .Dst = ourIP, .Proto = 6}, tcp(from, ourIP, f, data))));
    }
    // Server1 takes the stack's connection and reads the query from it: the
    // stack's port, the server's next sequence number and the next one it
    // expects.
    struct TCPServer {
        uint16_t port = 0;
        uint32_t Nxt = 0;
        uint32_t ack = 0;
    };
    std::optional<TCPServer> acceptQuery(const SentUDP& q) {
        auto syn = segment();
        if (!syn) return std::nullopt;
        EXPECT_EQ(syn->H.Flags, tcpSYN);
        EXPECT_EQ(syn->H.DstPort, dnsPort);
        TCPServer server{syn->H.SrcPort, 0x10000000, syn->H.Seq + 1};
        segmentTo(server.port, {.seq = server.Nxt++, .ack = server.ack, .flags = tcpSYN | tcpACK,
                                .Options = {2, 4, 0x05, 0xb4}});
        Bytes got;
        while (got.size() < 2 + q.Payload.size()) {
            auto s = segment();
            if (!s) return std::nullopt;
            got = got + s->data;
            server.ack += uint32_t(s->data.size());
        }
        Bytes framed;
        Append16(framed, uint16_t(q.Payload.size()));
        EXPECT_EQ(got, framed + q.Payload) << "the query over TCP is not the one sent over UDP";
        return server;
    }

    // A look-up that must end with these addresses.
    void expectAddrs(std::future<platform::Result<Addrs>>& f, const Addrs& want) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, want);
    }
    void expectError(std::future<platform::Result<Addrs>>& f, const platform::Error& want) {
        auto r = f.get();
        ASSERT_FALSE(r) << "addresses where " << want.Message() << " was due";
        EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
    }
    // A look-up answered from the cache: at once, with nothing sent.
    platform::Result<Addrs> cached(std::string_view name) {
        auto r = stack_->LookupHost(name);
        EXPECT_EQ(device_->Pending(), 0u) << "the look-up of " << name << " went to the network";
        return r;
    }

    platform::Task background_;
};

TEST_F(DNSTest, SendsTheQueryAndTakesTheAnswer) {
    auto f = lookUp("www.Example.COM.");
    SentUDP q = query();
    EXPECT_EQ(q.Src, ourIP);
    EXPECT_EQ(q.Dst, server1);
    EXPECT_EQ(q.Payload, *dnsQuery(DNSID(q.Payload), "www.example.com"));
    answer(q, {{Pointer(12), 5, 1, 60, name("cdn.example.net")}, a({192, 0, 2, 1}), a({192, 0, 2, 2})});
    expectAddrs(f, {{192, 0, 2, 1}, {192, 0, 2, 2}});
    EXPECT_EQ(StackInspector::UDPSize(*stack_), 0u) << "the look-up's endpoint stays open";
}

TEST_F(DNSTest, NamesThatDifferInCaseOrTrailingDotShareOneEntry) {
    auto f = lookUp("Example.COM.");
    answer(query(), {a({192, 0, 2, 5})});
    expectAddrs(f, {{192, 0, 2, 5}});
    for (auto n : {"example.com", "EXAMPLE.com.", "Example.COM."}) EXPECT_EQ(cached(n), (Addrs{{192, 0, 2, 5}})) << n;
}

TEST_F(DNSTest, CachedAnswersExpireWithTheirTimeToLive) {
    struct Case {
        uint32_t TTL;
        platform::Duration StillCached;  // the entry is used this long, and no longer
    } cases[] = {
        {300, 300s},
        {0, 0s},
        {7 * 86400, 86400s},  // cut to one day
    };
    for (const auto& c : cases) {
        setUp({server1});
        auto f = lookUp("host.example");
        answer(query(), {a({192, 0, 2, 9}, c.TTL)});
        expectAddrs(f, {{192, 0, 2, 9}});
        if (c.StillCached > 0s) {
            clock_.Advance(c.StillCached - 1s);
            EXPECT_EQ(cached("host.example"), (Addrs{{192, 0, 2, 9}})) << "time to live " << c.TTL;
            clock_.Advance(1s);
        }
        learnPeer(peerMAC, server1);  // the server's hardware address expired meanwhile
        auto again = lookUp("host.example");
        answer(query(), {a({192, 0, 2, 10}, 60)});
        expectAddrs(again, {{192, 0, 2, 10}});
        EXPECT_EQ(cached("host.example"), (Addrs{{192, 0, 2, 10}})) << "the new answer replaces the old one";
    }
}

TEST_F(DNSTest, NoSuchHostIsCachedForThirtySeconds) {
    struct Case {
        const char* What;
        std::vector<ResourceRecord> Records;
        uint8_t Rcode;
    } cases[] = {
        {"name error", {}, 3},
        {"only a CNAME", {{Pointer(12), 5, 1, 3600, name("elsewhere.example")}}, 0},
        {"no records", {}, 0},
    };
    for (const auto& c : cases) {
        setUp({server1, server2});
        auto f = lookUp("nowhere.example");
        answer(query(), c.Records, c.Rcode);
        expectError(f, ErrNotFound);
        clock_.Advance(dnsNegativeTTL - 1s);
        auto r = cached("nowhere.example");
        ASSERT_FALSE(r) << c.What;
        EXPECT_TRUE(r.error().Is(ErrNotFound)) << c.What;
        clock_.Advance(1s);
        auto again = lookUp("nowhere.example");
        answer(query(), {a({192, 0, 2, 3})});
        expectAddrs(again, {{192, 0, 2, 3}});
    }
}

TEST_F(DNSTest, IgnoresDatagramsThatAreNotTheAnswer) {
    auto f = lookUp("host.example");
    SentUDP q = query();
    Bytes question(q.Payload.begin() + dnsHeader, q.Payload.end());
    const uint16_t id = DNSID(q.Payload);
    Bytes wrong = DNSReply({.ID = uint16_t(id + 1), .Question = question, .Answers = {a({6, 6, 6, 6})}});
    Bytes right = DNSReply({.ID = id, .Question = question, .Answers = {a({192, 0, 2, 4})}});
    reply(q, wrong);                          // another identifier
    reply(q, right, 5353);                    // another port of the server
    reply(q, right, dnsPort, server2);        // another server
    reply(q, Head(right, 11));                // too short to be an answer
    // Answers with our identifier but not to our question: a forger's.
    reply(q, DNSReply({.ID = id, .Question = testing::Question("bank.example"), .Answers = {a({6, 6, 6, 6})}}));
    reply(q, DNSReply({.ID = id, .Answers = {{name("host.example"), dnsTypeA, dnsClass, 300, {6, 6, 6, 6}}}}));
    reply(q, DNSReply({.ID = id, .Rcode = 3, .Question = testing::Question("bank.example")}));
    // Our answer with a forged record of another name slipped in.
    reply(q, DNSReply({.ID = id, .Question = question,
                       .Answers = {{name("bank.example"), dnsTypeA, dnsClass, 300, {6, 6, 6, 6}},
                                   a({192, 0, 2, 4})}}));
    expectAddrs(f, {{192, 0, 2, 4}});
}

TEST_F(DNSTest, GoesRoundTheServersTwiceWithFreshIdentifiers) {
    stack_->SetDNSWait(50ms);
    auto f = lookUp("silent.example");
    std::vector<IPAddr> asked;
    std::set<uint16_t> ids;
    uint16_t port = 0;
    for (int i = 0; i < dnsRounds * 2; i++) {
        SentUDP q = query();
        asked.push_back(q.Dst);
        ids.insert(DNSID(q.Payload));
        if (i == 0) port = q.SrcPort;
        EXPECT_EQ(q.SrcPort, port) << "one endpoint for the whole look-up";
    }
    EXPECT_EQ(asked, (std::vector<IPAddr>{server1, server2, server1, server2}));
    EXPECT_GT(ids.size(), 1u) << "every query gets a fresh random identifier";
    expectError(f, ErrTimeout);
    EXPECT_EQ(device_->Pending(), 0u);
    EXPECT_EQ(StackInspector::UDPSize(*stack_), 0u);
}

TEST_F(DNSTest, AFailingServerPassesTheLookUpOnAndItsErrorStands) {
    stack_->SetDNSWait(50ms);
    // The first server fails, the second is silent, in both rounds.
    auto f = lookUp("host.example");
    answer(query(), {}, 2);
    (void)query();
    answer(query(), {}, 2);
    (void)query();
    expectError(f, errServer);

    // A malformed answer moves on too, and the next server's answer counts.
    stack_->SetDNSWait(30s);
    auto g = lookUp("host.example");
    SentUDP q = query();
    reply(q, Bytes{q.Payload[0], q.Payload[1], 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'h'});
    SentUDP q2 = query();
    EXPECT_EQ(q2.Dst, server2);
    answer(q2, {a({192, 0, 2, 8})});
    expectAddrs(g, {{192, 0, 2, 8}});
}

TEST_F(DNSTest, EveryServerFailingGivesTheServersError) {
    auto f = lookUp("host.example");
    for (int i = 0; i < dnsRounds * 2; i++) answer(query(), {}, 2);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "inet: the DNS server failed");
}

TEST_F(DNSTest, ASendThatFailsMovesOnAndItsErrorIsReported) {
    const auto err = platform::Error::New("device: gone");
    device_->FailSends(err);
    auto r = stack_->LookupHost("host.example");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(err)) << r.error().Message();
}

TEST_F(DNSTest, NamesThatNeedNoServer) {
    EXPECT_EQ(cached("192.0.2.77"), (Addrs{{192, 0, 2, 77}}));
    for (std::string bad : {std::string(254, 'a'), std::string(""), std::string("a..b"), std::string("."),
                            std::string(64, 'x') + ".example"}) {
        auto r = cached(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().Is(ErrBadName)) << bad << ": " << r.error().Message();
    }

    // Without servers: addresses and cached names still resolve.
    auto f = lookUp("kept.example");
    answer(query(), {a({192, 0, 2, 6})});
    expectAddrs(f, {{192, 0, 2, 6}});
    stack_->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, {}});
    EXPECT_EQ(cached("10.1.2.3"), (Addrs{{10, 1, 2, 3}}));
    EXPECT_EQ(cached("kept.example"), (Addrs{{192, 0, 2, 6}}));
    auto r = cached("other.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "inet: no DNS server");
}

TEST_F(DNSTest, ConcurrentLookUpsEachGetTheirOwnAnswer) {
    auto first = std::async(std::launch::async, [&] { return stack_->LookupHost("one.example"); });
    auto second = std::async(std::launch::async, [&] { return stack_->LookupHost("two.example"); });
    SentUDP q1 = query(), q2 = query();
    EXPECT_NE(q1.SrcPort, q2.SrcPort);
    // Answer in reverse order, each by the name it asked for.
    for (const SentUDP* q : {&q2, &q1}) {
        bool one = questionName(q->Payload) == "one.example";
        answer(*q, {a(one ? IPAddr(192, 0, 2, 1) : IPAddr(192, 0, 2, 2))});
    }
    auto r1 = first.get(), r2 = second.get();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, (Addrs{{192, 0, 2, 1}}));
    EXPECT_EQ(*r2, (Addrs{{192, 0, 2, 2}}));
}

TEST_F(DNSTest, ATruncatedAnswerIsAskedForAgainOverTCP) {
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);  // nothing is sent again while the test reads
    auto f = lookUp("big.example");
    SentUDP q = query();
    truncated(q);
    auto server = acceptQuery(q);
    ASSERT_TRUE(server);
    // 200 addresses: more than one datagram or one segment holds.
    Addrs want;
    std::vector<ResourceRecord> records;
    for (int i = 0; i < 200; i++) {
        want.push_back(IPAddr(198, 18, uint8_t(i / 100), uint8_t(i % 100)));
        records.push_back(a(want.back()));
    }
    Bytes answer = DNSReply({.ID = DNSID(q.Payload),
                             .Question = Bytes(q.Payload.begin() + dnsHeader, q.Payload.end()),
                             .Answers = records});
    ASSERT_GT(answer.size(), 1460u);
    Bytes framed;
    Append16(framed, uint16_t(answer.size()));
    framed = framed + answer;
    for (size_t at = 0; at < framed.size(); at += 1000) {
        Bytes piece(framed.begin() + at, framed.begin() + std::min(framed.size(), at + 1000));
        const bool last = at + 1000 >= framed.size();
        segmentTo(server->port, {.seq = server->Nxt, .ack = server->ack,
                                 .flags = uint8_t(tcpACK | (last ? tcpPSH | tcpFIN : 0))}, piece);
        server->Nxt += uint32_t(piece.size()) + (last ? 1 : 0);
    }
    expectAddrs(f, want);
    // The stack ends its side of the connection.
    for (;;) {
        auto s = segment();
        ASSERT_TRUE(s);
        if (s->H.Flags & tcpFIN) {
            segmentTo(server->port, {.seq = server->Nxt, .ack = s->H.Seq + 1, .flags = tcpACK});
            break;
        }
    }
    EXPECT_EQ(StackInspector::TCPSize(*stack_), 0u);
    while (device_->Pending() > 0) (void)device_->Next();
    EXPECT_EQ(cached("big.example"), want);
}

// Whoever closes a connection first keeps its time-wait. A server that
// answers over TCP and leaves the close to us would have every look-up hold
// one of our ports for the whole time-wait: its connection is reset once the
// answer is in (one it closed is closed in turn, as above), and nothing of
// it stays.
TEST_F(DNSTest, AConnectionTheServerLeavesOpenIsResetAfterTheAnswer) {
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    auto f = lookUp("big.example");
    SentUDP q = query();
    truncated(q);
    auto server = acceptQuery(q);
    ASSERT_TRUE(server);
    Bytes answer = DNSReply({.ID = DNSID(q.Payload),
                             .Question = Bytes(q.Payload.begin() + dnsHeader, q.Payload.end()),
                             .Answers = {a({192, 0, 2, 40})}});
    Bytes framed;
    Append16(framed, uint16_t(answer.size()));
    segmentTo(server->port, {.seq = server->Nxt, .ack = server->ack, .flags = tcpACK | tcpPSH}, framed + answer);
    expectAddrs(f, {{192, 0, 2, 40}});
    for (;;) {
        auto s = segment();
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->H.Flags & tcpFIN) << "the stack closed first";
        if (s->H.Flags & tcpRST) break;
    }
    EXPECT_EQ(StackInspector::TCPSize(*stack_), 0u) << "a connection stayed";
}

// A client's raw query whose answer came cut short is asked again over TCP,
// as a look-up is: the client gets the whole answer, unchanged.
TEST_F(DNSTest, AForwardedQueryCutShortIsAskedForAgainOverTCP) {
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    auto f = forward(*dnsQuery(0x5151, "big.example"));
    SentUDP q = query();
    truncated(q);
    auto server = acceptQuery(q);
    ASSERT_TRUE(server);
    std::vector<ResourceRecord> records;
    for (int i = 0; i < 100; i++) records.push_back(a(IPAddr(198, 18, 0, uint8_t(i))));
    Bytes whole = DNSReply({.ID = 0x5151, .Question = Bytes(q.Payload.begin() + dnsHeader, q.Payload.end()),
                            .Answers = records});
    Bytes framed;
    Append16(framed, uint16_t(whole.size()));
    segmentTo(server->port, {.seq = server->Nxt, .ack = server->ack, .flags = tcpACK | tcpPSH | tcpFIN},
              framed + whole);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, whole);
    for (;;) {
        auto s = segment();
        ASSERT_TRUE(s);
        if (s->H.Flags & tcpFIN) {
            segmentTo(server->port, {.seq = server->Nxt + 1, .ack = s->H.Seq + 1, .flags = tcpACK});
            break;
        }
    }
}

TEST_F(DNSTest, ATruncatedAnswerThatTCPCannotCompleteMovesOnAndIsNotCached) {
    StackInspector::SetTCPTimers(*stack_, 100, 20ms);
    stack_->SetDNSWait(300ms);
    // Server1's port 53 refuses connections; server2 takes one and then
    // says nothing, until the look-up's time for it has passed.
    auto f = lookUp("big.example");
    for (int round = 0; round < dnsRounds; round++) {
        SentUDP q = query();
        ASSERT_EQ(q.Dst, server1);
        truncated(q);
        auto syn = segment(server1);
        ASSERT_TRUE(syn);
        segmentTo(syn->H.SrcPort, {.ack = syn->H.Seq + 1, .flags = tcpRST | tcpACK});
        SentUDP q2 = query();
        ASSERT_EQ(q2.Dst, server2);
        truncated(q2);
        auto syn2 = segment(server2);
        ASSERT_TRUE(syn2);
        segmentTo(syn2->H.SrcPort, {.seq = 1, .ack = syn2->H.Seq + 1, .flags = tcpSYN | tcpACK}, {}, server2);
    }
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRefused)) << r.error().Message();
    // No "no such host" was kept: the next look-up asks again.
    stack_->SetDNSWait(30s);
    auto again = lookUp("big.example");
    answer(query(), {a({192, 0, 2, 12})});
    expectAddrs(again, {{192, 0, 2, 12}});
}

TEST_F(DNSTest, TheCacheKeepsABoundedNumberOfNames) {
    auto name = [](size_t i) { return "host" + std::to_string(i) + ".example"; };
    for (size_t i = 0; i <= dnsCacheEntries; i++) {
        auto f = lookUp(name(i));
        answer(query(), {a({192, 0, 2, 1})});
        expectAddrs(f, {{192, 0, 2, 1}});
    }
    EXPECT_EQ(cached(name(dnsCacheEntries)), (Addrs{{192, 0, 2, 1}}));
    // The first name made room and goes to the network again.
    auto f = lookUp(name(0));
    answer(query(), {a({192, 0, 2, 2})});
    expectAddrs(f, {{192, 0, 2, 2}});
}

TEST_F(DNSTest, ForwardsTheQueryAndTheAnswerUnchanged) {
    Bytes q = *dnsQuery(0x4242, "Mixed.Case.example");
    q[2] = 0x01;
    q[3] = 0x20;  // flags a forwarder must not touch
    auto f = forward(q);
    SentUDP sent = query();
    EXPECT_EQ(sent.Dst, server1);
    EXPECT_EQ(sent.Payload, q) << "the query went out changed";

    Bytes odd = DNSReply({.ID = 0x4242, .Rcode = 0, .Question = Bytes{0xde, 0xad}});  // not even parseable
    reply(sent, DNSReply({.ID = 0x4243}));                // another identifier
    reply(sent, Head(odd, 11));                           // too short
    reply(sent, odd, dnsPort, server2);                   // another server
    reply(sent, odd, 5353);                               // any port of the server will do
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, odd);
    EXPECT_EQ(StackInspector::UDPSize(*stack_), 0u);
}

TEST_F(DNSTest, ForwardingFailures) {
    Bytes pointed = Bytes(12) + Pointer(12);
    for (const Bytes& bad : {Bytes(11), Bytes(12), pointed, Bytes(12) + Bytes{4, 'a'}}) {
        auto r = stack_->ForwardDNS(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(errMalformed)) << r.error().Message();
    }
    EXPECT_EQ(device_->Pending(), 0u);

    stack_->SetDNSWait(50ms);
    Bytes q = *dnsQuery(7, "silent.example");
    auto f = forward(q);
    std::vector<IPAddr> asked;
    for (int i = 0; i < dnsRounds * 2; i++) asked.push_back(query().Dst);
    EXPECT_EQ(asked, (std::vector<IPAddr>{server1, server2, server1, server2}));
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();

    stack_->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, {}});
    r = stack_->ForwardDNS(q);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNoDNS)) << r.error().Message();
}

TEST_F(DNSTest, BlockedSitesAreNeitherLookedUpNorForwarded) {
    inet::Policy p;
    p.Sites = {"Example.com."};
    stack_->SetPolicy(p);
    for (auto n : {"example.com", "www.EXAMPLE.com.", "a.b.example.com"}) {
        auto r = cached(n);
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().Is(ErrBlocked)) << n << ": " << r.error().Message();
    }
    Bytes q = *dnsQuery(0x9999, "WWW.example.COM");
    auto r = stack_->ForwardDNS(q);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, DNSNameError(q));
    EXPECT_EQ(device_->Pending(), 0u);

    // A name that only ends in the same letters is no subdomain.
    auto f = lookUp("notexample.com");
    answer(query(), {a({192, 0, 2, 11})});
    expectAddrs(f, {{192, 0, 2, 11}});
}

}  // namespace
}  // namespace inet::testing
