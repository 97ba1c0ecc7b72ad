// The packet filter seen from the wire: which packets a policy lets out and
// in, flows that let answers in, the rule's text form, and blocked sites
// named in a connection's first bytes.
#include <functional>
#include <future>
#include <gtest/gtest.h>

#include "inet/testing/client_hello.h"
#include "inet/testing/dns_frames.h"
#include "inet/testing/tcp_fixture.h"
#include "inet/udp.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

// Drives a stack through raw frames: a test installs a policy, then either hands the stack a
// packet built byte by byte or has it send one, and judges the result by the frames left in the
// device queue and the errors returned. The table tests build a new stack for each row, so flows
// from one row cannot help the next. Time is the hand-moved clock_, which is how flows age here.
// Calls that wait for an answer, such as Ping and LearnSites, run on a second thread while the
// test plays the remote side. The last two tests use live TCP connections instead of single
// packets.
Rule rule(std::string dir, std::string action, std::string proto = "", std::optional<Prefix> remote = {},
          PortRange ports = {}) {
    return Rule{std::move(dir), std::move(action), std::move(proto), remote, ports};
}
// The result is taken unchecked, so the text has to be a valid prefix.
Prefix prefix(std::string_view text) { return Prefix::Parse(text).value(); }

// The port part depends on the range: equal ends print as "port 53", different ends as "ports
// 1-1024", and a first port of 0 prints nothing. "in" gives "from" before a prefix, while "out"
// and even the unknown "sideways" give "to". Direction and action are joined by a space even when
// both are empty, hence the text " ".
TEST(RuleText, Forms) {
    struct Case {
        // The type is written with its namespace because the member has the same name; a plain
        // Rule would change meaning inside the struct.
        inet::Rule Rule;
        const char* Text;
    } cases[] = {
        {rule("out", "deny", "tcp", prefix("10.0.0.0/8"), {{1, 1024}}), "out deny tcp to 10.0.0.0/8 ports 1-1024"},
        {rule("in", "permit", "udp", prefix("192.168.1.0/24"), {{53, 53}}), "in permit udp from 192.168.1.0/24 port 53"},
        {rule("in", "deny"), "in deny"},
        {rule("out", "deny", "", {}, {{443, 443}}), "out deny port 443"},
        {rule("in", "deny", "", {}, {{1000, 2000}}), "in deny ports 1000-2000"},
        {rule("in", "deny", "icmp", {}, {{0, 80}}), "in deny icmp"},  // a first port of 0 is no port
        {rule("", ""), " "},
        {rule("sideways", "deny", "", prefix("0.0.0.0/0")), "sideways deny to 0.0.0.0/0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Rule.String(), c.Text);
}

// A stack on a configured link with two neighbours: the peer (10.0.0.9) and
// the gateway (10.0.0.1) behind which farIP lies.
class FilterTest : public StackTest {
protected:
    // Tests that need no other start get a configured stack without a policy, and install their
    // own first.
    FilterTest() { prepare(); }

    // Both neighbours have to be known before a test sends: frameSent() counts any frame, so it
    // could not tell a request for a neighbour's hardware address from the packet itself.
    void prepare() {
        configure();
        learnPeer();
        learnPeer(otherMAC, gatewayIP);
    }
    // Used for each table row, because a flow opened by one row could let in a packet that the
    // next row expects to be refused. The policy goes in last, on the stack that reset() leaves
    // behind, so nothing in prepare() runs under it.
    void fresh(const Policy& p) {
        reset();
        prepare();
        stack_->SetPolicy(p);
    }

    // Builds the bytes that follow the IP header. Anything but TCP and UDP becomes an echo request
    // (type 8, code 0) whose identifier is `sport`; `dport` is then unused. `tcpFlags` matters for
    // TCP alone, where the default makes the segment a SYN that opens a connection.
    static Bytes transport(uint8_t proto, IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport,
                           uint8_t tcpFlags = tcpSYN) {
        switch (proto) {
        case protoTCP:
            return tcp(src, dst, {.SrcPort = sport, .DstPort = dport, .seq = 1, .flags = tcpFlags}, {});
        case protoUDP:
            return udp(src, dst, sport, dport, {1, 2, 3});
        default:
            return icmp(8, 0, sport, 1, {});
        }
    }
    // A packet from `src` to us; the frame comes from the peer's or the
    // gateway's hardware address.
    void receive(uint8_t proto, IPAddr src, uint16_t sport, uint16_t dport, uint8_t tcpFlags = tcpSYN,
                 IPAddr dst = ourIP) {
        // Any source but peerIP is taken to lie behind the gateway, so a packet from farIP carries
        // the gateway's hardware address.
        const HardwareAddr from = src == peerIP ? peerMAC : otherMAC;
        input(Ethernet(ourMAC, from, 0x0800,
                       IPv4({.Src = src, .Dst = dst, .Proto = proto},
                            transport(proto, src, dst, sport, dport, tcpFlags))));
    }
    // Hands the packet to the stack below the sockets, so no socket needs to be open. The source
    // address is left to the stack (nullopt) while the transport bytes are built for ourIP; the
    // two agree as long as the interface holds ourIP.
    platform::Status send(uint8_t proto, IPAddr dst, uint16_t sport, uint16_t dport) {
        return StackInspector::sendIPFrom(*stack_, std::nullopt, dst, proto,
                                          transport(proto, ourIP, dst, sport, dport));
    }
    // Whether the stack answered what it received (an echo reply, a reset,
    // a port-unreachable message): the packet got in. Answers are sent
    // before Input returns.
    bool answered() {
        // Noted before the loop empties the queue. Emptying it keeps an old frame from being taken
        // for the answer to a later packet, and also means that a second call in a row gives
        // false.
        bool any = device_->Pending() > 0;
        while (device_->Pending() > 0) device_->Next();
        return any;
    }
    // The same check under the name that fits a packet of our own. It empties the queue too, so
    // ask once per send.
    bool frameSent() { return answered(); }
};

// A packet that passes must both succeed and leave a frame; a refused one must fail with
// ErrBlocked and leave none. Rules are tried in order and the first match decides, with the
// default used when none matches. The default "deny" still lets a packet to broadcastIP out, but
// not one to the subnet broadcast 10.0.0.255.
TEST_F(FilterTest, OutgoingPackets) {
    const Policy denyOut{.DefaultOut = "deny"};
    const Policy tcpLowPorts{.Rules = {rule("out", "deny", "tcp", prefix("10.0.0.0/8"), {{1, 1024}})}};
    struct Case {
        const char* Name;
        Policy policy;
        uint8_t Proto;
        IPAddr Dst;
        // Rows for protoICMP give 0 here, as an echo request has no ports.
        uint16_t Dport;
        bool Passes;
    } cases[] = {
        {"empty policy", {}, protoTCP, peerIP, 80, true},
        {"default out deny", denyOut, protoUDP, peerIP, 53, false},
        {"default out deny: limited broadcast", denyOut, protoUDP, broadcastIP, 67, true},
        {"default out deny: subnet broadcast", denyOut, protoUDP, IPAddr{10, 0, 0, 255}, 67, false},
        {"default in deny leaves out alone", {.DefaultIn = "deny"}, protoUDP, peerIP, 53, true},
        {"any action but deny permits", {.DefaultOut = "DENY"}, protoUDP, peerIP, 53, true},
        {"rule: in prefix, protocol and port", tcpLowPorts, protoTCP, peerIP, 80, false},
        {"rule: first port", tcpLowPorts, protoTCP, peerIP, 1, false},
        {"rule: last port", tcpLowPorts, protoTCP, peerIP, 1024, false},
        {"rule: port above", tcpLowPorts, protoTCP, peerIP, 1025, true},
        {"rule: other protocol", tcpLowPorts, protoUDP, peerIP, 80, true},
        {"rule: outside the prefix", tcpLowPorts, protoTCP, farIP, 80, true},
        {"in rules do not apply", {.Rules = {rule("in", "deny")}}, protoTCP, peerIP, 80, true},
        {"first match permits", {.Rules = {rule("out", "permit", "udp"), rule("out", "deny")}}, protoUDP, peerIP, 9,
         true},
        {"first match denies", {.Rules = {rule("out", "deny", "udp"), rule("out", "permit")}, .DefaultOut = "permit"},
         protoUDP, peerIP, 9, false},
        {"a rule permits past the default", {.Rules = {rule("out", "permit", "", prefix("192.0.2.0/24"))}, .DefaultOut = "deny"},
         protoICMP, farIP, 0, true},
        {"ports [0, 80] match every port", {.Rules = {rule("out", "deny", "", {}, {{0, 80}})}}, protoUDP, peerIP, 5000,
         false},
        {"unknown protocol never matches", {.Rules = {rule("out", "deny", "gre")}}, protoUDP, peerIP, 9, true},
        {"icmp by name", {.Rules = {rule("out", "deny", "icmp")}}, protoICMP, peerIP, 0, false},
        {"unknown direction never matches", {.Rules = {rule("both", "deny")}}, protoUDP, peerIP, 9, true},
        {"host prefix", {.Rules = {rule("out", "deny", "", prefix("192.0.2.7/32"))}}, protoUDP, farIP, 9, false},
    };
    for (const auto& c : cases) {
        fresh(c.policy);
        auto sent = send(c.Proto, c.Dst, 40000, c.Dport);
        if (c.Passes) {
            // The message is put together only when the check fails, so error() is not asked of a
            // successful send.
            EXPECT_TRUE(sent) << c.Name << ": " << sent.error().Message();
            EXPECT_TRUE(frameSent()) << c.Name;
        } else {
            // An ASSERT, because the next line reads the error, which exists only when the send
            // failed. A failure here ends the whole table, not just this row.
            ASSERT_FALSE(sent) << c.Name;
            EXPECT_TRUE(sent.error().Is(ErrBlocked)) << c.Name;
            EXPECT_FALSE(frameSent()) << c.Name;
        }
    }
}

// No socket is open, so a packet that gets in draws a reply: a port-unreachable message for UDP, a
// reset for a SYN, an echo reply for a ping. That reply is the evidence, so a new row should leave
// outgoing packets permitted, or a packet that got in may look refused.
TEST_F(FilterTest, IncomingPackets) {
    const Policy denyIn{.DefaultIn = "deny"};
    // The rows just outside the range (999 and 2001) come from port 1500, which lies inside it. A
    // filter that compared the remote port would let them in and fail the row.
    const Policy udpRange{.Rules = {rule("in", "permit", "udp", {}, {{1000, 2000}})}, .DefaultIn = "deny"};
    struct Case {
        const char* Name;
        Policy policy;
        uint8_t Proto;
        IPAddr Src;
        // For protoICMP, Sport becomes the echo identifier and Dport is unused.
        uint16_t Sport, Dport;
        bool Passes;
    } cases[] = {
        {"empty policy: UDP", {}, protoUDP, peerIP, 5000, 7, true},
        {"empty policy: TCP", {}, protoTCP, peerIP, 5000, 7, true},
        {"empty policy: echo", {}, protoICMP, peerIP, 1, 0, true},
        {"default in deny: UDP", denyIn, protoUDP, peerIP, 5000, 7, false},
        {"default in deny: unsolicited SYN", denyIn, protoTCP, peerIP, 5000, 80, false},
        {"default in deny: echo", denyIn, protoICMP, peerIP, 1, 0, false},
        {"default in deny: DHCP client port, nothing asked", denyIn, protoUDP, peerIP, 67, 68, false},
        {"default in deny: TCP to port 68", denyIn, protoTCP, peerIP, 67, 68, false},
        {"out rules do not let in", {.Rules = {rule("out", "permit")}, .DefaultIn = "deny"}, protoUDP, peerIP, 5, 7,
         false},
        // The destination port of an incoming packet is the local one.
        {"range: below", udpRange, protoUDP, peerIP, 1500, 999, false},
        {"range: first", udpRange, protoUDP, peerIP, 5000, 1000, true},
        {"range: last", udpRange, protoUDP, peerIP, 5000, 2000, true},
        {"range: above", udpRange, protoUDP, peerIP, 1500, 2001, false},
        {"prefix: inside", {.Rules = {rule("in", "permit", "", prefix("10.0.0.0/24"))}, .DefaultIn = "deny"}, protoTCP,
         peerIP, 5000, 80, true},
        {"prefix: outside", {.Rules = {rule("in", "permit", "", prefix("10.0.0.0/24"))}, .DefaultIn = "deny"},
         protoTCP, farIP, 5000, 80, false},
        {"rule order", {.Rules = {rule("in", "deny", "udp", {}, {{7, 7}}), rule("in", "permit")}, .DefaultIn = "deny"},
         protoUDP, peerIP, 5000, 7, false},
        {"rule order: next rule", {.Rules = {rule("in", "deny", "udp", {}, {{7, 7}}), rule("in", "permit")}, .DefaultIn = "deny"},
         protoUDP, peerIP, 5000, 8, true},
        {"a deny rule under a permitting default", {.Rules = {rule("in", "deny", "udp", {}, {{7, 7}})}}, protoUDP,
         peerIP, 5000, 7, false},
        {"a deny rule under a permitting default: other port", {.Rules = {rule("in", "deny", "udp", {}, {{7, 7}})}},
         protoUDP, peerIP, 5000, 8, true},
        {"icmp by name", {.Rules = {rule("in", "permit", "icmp")}, .DefaultIn = "deny"}, protoICMP, peerIP, 1, 0, true},
        {"icmp rule and UDP", {.Rules = {rule("in", "permit", "icmp")}, .DefaultIn = "deny"}, protoUDP, peerIP, 1, 7,
         false},
        {"unknown protocol never matches", {.Rules = {rule("in", "permit", "gre")}, .DefaultIn = "deny"}, protoUDP,
         peerIP, 5000, 7, false},
    };
    for (const auto& c : cases) {
        fresh(c.policy);
        receive(c.Proto, c.Src, c.Sport, c.Dport);
        // answered() is called once per row, as it also empties the queue.
        EXPECT_EQ(answered(), c.Passes) << c.Name;
    }
}

// A DHCP answer comes from the server's address (to the broadcast address
// before the interface has one) to what the client asked of every host: it
// passes from the server port while the client's question is recent. Nothing
// else comes to the client's port unasked.
TEST_F(FilterTest, DHCPAnswersComeInWhileTheClientAsks) {
    // prepare() is left out after this reset, so the interface has no address, the state in which
    // a DHCP client asks its first question.
    reset();
    // Both a rule and the default refuse UDP, so an offer that arrives shows that a recent
    // question outranks explicit rules and not just the default.
    stack_->SetPolicy(Policy{.Rules = {rule("in", "deny", "udp")}, .DefaultIn = "deny"});
    auto client = stack_->ListenUDP(68).value();
    // Delivers one broadcast datagram to port 68 and tells whether it reached the socket. What
    // arrived is read off at once, so that the next call does not count it again.
    const auto arrives = [&](uint16_t sport) {
        input(Ethernet(Broadcast, otherMAC, 0x0800,
                       IPv4({.Src = gatewayIP, .Dst = broadcastIP, .Proto = 17}, udp(gatewayIP, broadcastIP, sport, 68, {1}))));
        const bool got = StackInspector::Queued(*client) > 0;
        if (got) (void)client->ReadFrom(1s);
        return got;
    };
    // Has to come before the WriteTo below, which opens the way for answers.
    EXPECT_FALSE(arrives(67)) << "before the client asked";
    // The question goes to the broadcast address while the offer comes from gatewayIP. An ordinary
    // flow, matched on the remote address, would not let that offer in.
    ASSERT_TRUE(client->WriteTo(std::vector<uint8_t>{1}, {broadcastIP, 67}));
    while (device_->Pending() > 0) device_->Next();
    EXPECT_TRUE(arrives(67)) << "the offer";
    EXPECT_FALSE(arrives(5000)) << "from another port";
    // Moves the clock by exactly the lifetime: a question of that age already counts as over.
    clock_.Advance(flowLifetime);
    EXPECT_FALSE(arrives(67)) << "long after the question";
}

// With every unsolicited packet refused, answers to what we sent still come
// in for 120 seconds: same protocol, ports and remote address.
TEST_F(FilterTest, AnswersToRecentFlows) {
    stack_->SetPolicy(Policy{.DefaultIn = "deny"});
    auto conn = stack_->ListenUDP(5353).value();
    // Sends one datagram to us and tells whether it reached the socket. The socket and the device
    // queue are both emptied before returning, so each call is judged by its own packet.
    auto arrives = [&](IPAddr from, uint16_t sport, uint16_t dport) {
        const HardwareAddr mac = from == peerIP ? peerMAC : otherMAC;
        input(Ethernet(ourMAC, mac, 0x0800, IPv4({.Src = from, .Dst = ourIP, .Proto = 17}, udp(from, ourIP, sport, dport, {9}))));
        bool got = false;
        while (StackInspector::Queued(*conn) > 0) {
            conn->ReadFrom(1s);
            got = true;
        }
        while (device_->Pending() > 0) device_->Next();
        return got;
    };
    // Opens the flow from our port 5353 to port 53 of the peer. The refused packets below differ
    // from a true answer in one field each: first the remote port, then the remote address.
    ASSERT_TRUE(conn->WriteTo(std::vector<uint8_t>{1}, {peerIP, 53}));
    EXPECT_TRUE(arrives(peerIP, 53, 5353)) << "the answer";
    EXPECT_FALSE(arrives(peerIP, 54, 5353)) << "from another port";
    EXPECT_FALSE(arrives(farIP, 53, 5353)) << "from another address";
    clock_.Advance(119s);
    EXPECT_TRUE(arrives(peerIP, 53, 5353)) << "after 119 s";
    // The answer accepted at 119 s did not extend the flow: one second later, 120 s after the
    // query, the same packet is refused. Only what we send restarts the time.
    clock_.Advance(1s);
    EXPECT_FALSE(arrives(peerIP, 53, 5353)) << "after 120 s";
    // Every packet sent refreshes the flow.
    ASSERT_TRUE(conn->WriteTo(std::vector<uint8_t>{1}, {peerIP, 53}));
    // 220 s have now passed since the first query but 100 s since the second, and the second is
    // the one that counts.
    clock_.Advance(100s);
    EXPECT_TRUE(arrives(peerIP, 53, 5353)) << "after a new query";
    conn->Close();
}

// An echo request opens a flow keyed by its identifier, which the reply
// carries back.
TEST_F(FilterTest, PingRepliesComeIn) {
    stack_->SetPolicy(Policy{.DefaultIn = "deny"});
    for (bool sameID : {true, false}) {
        // Ping waits for the reply, so it runs on its own thread while this one plays the peer.
        auto result = std::async(std::launch::async, [&] { return stack_->Ping(peerIP, 0x42, 1, 0, 2s); });
        // Taking the request frame first makes sure that the request has gone out, and so opened
        // its flow, before the reply is fed in.
        next();
        input(Ethernet(ourMAC, peerMAC, 0x0800,
                       IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, icmp(0, 0, sameID ? 0x42 : 0x43, 1, {}))));
        auto rtt = result.get();
        EXPECT_EQ(rtt.has_value(), sameID);
    }
}

// Every packet to a new remote port starts a flow. Many of them (answers to
// a flood from spoofed sources) fill the table to its bound and no further;
// flows whose time is over go as new ones come.
TEST_F(FilterTest, FlowTableBounded) {
    auto conn = stack_->ListenUDP(5353).value();
    // ASSERT_TRUE needs a function that returns void, and its failure leaves this lambda alone,
    // not the test. The frame is taken off the device after each send.
    auto sendTo = [&](uint16_t port) {
        ASSERT_TRUE(conn->WriteTo(std::vector<uint8_t>{1}, {peerIP, port}));
        next();
    };
    // Goes one past the bound, each time to a new remote port and so to a new flow. The counter is
    // wider than a port; flowTableSize + 1 has to fit in 16 bits for the ports to stay distinct.
    for (uint32_t p = 1; p <= flowTableSize + 1; p++) sendTo(uint16_t(p));
    // No policy was set, so flows are recorded even while nothing is refused.
    EXPECT_EQ(StackInspector::FlowCount(*stack_), flowTableSize);
    clock_.Advance(121s);
    // Old flows are counted out when a new one is added: after 121 s this single send leaves just
    // its own.
    sendTo(60000);
    EXPECT_EQ(StackInspector::FlowCount(*stack_), 1u);
    conn->Close();
}

// Packets the stack sends in answer to what came unasked (echo replies,
// errors, resets, a listener's SYN-ACKs), to ever new addresses as from a
// spoofed flood, never push out the flows the system started: answers to
// those still come in under "deny".
TEST_F(FilterTest, AnswersToUnaskedPacketsLeaveTheSystemsFlows) {
    struct Case {
        const char* Name;
        uint8_t Proto;
        // Takes the destination because the TCP segments are built for a given pair of addresses;
        // the ICMP messages ignore it.
        std::function<Bytes(IPAddr)> Answer;
    } cases[] = {
        {"echo replies", protoICMP, [](IPAddr) { return icmp(0, 0, 7, 1, {}); }},
        {"port unreachable", protoICMP, [](IPAddr) { return icmp(3, 3, 0, 0, Bytes(28, 0)); }},
        {"resets", protoTCP,
         [](IPAddr dst) { return tcp(ourIP, dst, {.SrcPort = 80, .DstPort = 4000, .flags = tcpRST | tcpACK}, {}); }},
        {"SYN-ACKs", protoTCP,
         [](IPAddr dst) { return tcp(ourIP, dst, {.SrcPort = 80, .DstPort = 4000, .flags = tcpSYN | tcpACK}, {}); }},
    };
    for (const auto& c : cases) {
        fresh(Policy{.DefaultIn = "deny"});
        // The system's own flow comes first, which makes it the oldest and the likeliest to go if
        // answers could push flows out.
        ASSERT_TRUE(send(protoUDP, peerIP, 5353, 53));
        // Runs flowTableSize + 1 times, enough to overflow the table if each answer took a place
        // in it.
        for (uint32_t n = 0; n <= flowTableSize; n++) {
            const IPAddr spoofed = IPAddr::FromUint32(0xc6120000u + n);  // 198.18.0.0/15, behind the gateway
            ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, spoofed, c.Proto, c.Answer(spoofed)));
            device_->Next();
        }
        // The 1 is the system's own flow; answers may hold no more than answerFlows places beside
        // it.
        EXPECT_LE(StackInspector::FlowCount(*stack_), 1 + answerFlows) << c.Name;
        receive(protoUDP, peerIP, 53, 5353);
        EXPECT_TRUE(answered()) << c.Name << ": the answer to our own packet was refused";
    }
}

TEST_F(FilterTest, SetPolicy) {
    // Sites are normalized on the way in: "Example.COM." is read back as "example.com", in lower
    // case and without the final dot.
    stack_->SetPolicy(Policy{.DefaultIn = "deny", .Sites = {"Example.COM.", "b.org"}});
    // The extra parentheses keep the macro from splitting the braced policy at its commas.
    EXPECT_EQ(stack_->Policy(), (Policy{.DefaultIn = "deny", .Sites = {"example.com", "b.org"}}));
    // Installing a policy leaves the interface configuration alone, unless the policy turns the
    // stack off as below.
    EXPECT_TRUE(stack_->Config().Addr);
    stack_->SetPolicy(Policy{.Off = true});
    EXPECT_EQ(stack_->Config(), Config{}) << "turning off clears the configuration";
    auto sent = send(protoUDP, peerIP, 1, 2);
    ASSERT_FALSE(sent);
    // A stack that is off answers with ErrDisabled, so a caller can tell it from a packet refused
    // by a rule.
    EXPECT_TRUE(sent.error().Is(ErrDisabled));
}

// The version ends the request line, which httpHost() requires to be " HTTP/1.1" or " HTTP/1.0";
// with "HTTP/2" the Host header is not read at all.
std::vector<uint8_t> httpRequest(std::string_view host, std::string_view version = "HTTP/1.1") {
    std::string r = fmt::format("GET / {}\r\nHost: {}\r\n\r\n", version, host);
    return {r.begin(), r.end()};
}

TEST_F(FilterTest, BlockedSitesInFirstWords) {
    stack_->SetPolicy(Policy{.Sites = {"example.com", "Other.ORG."}});
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        bool Blocked;
    } cases[] = {
        {"TLS: the site", ClientHello({.Names = {{0, "example.com"}}}), true},
        {"TLS: a subdomain", ClientHello({.Names = {{0, "www.example.com"}}}), true},
        {"TLS: a name ending in the site", ClientHello({.Names = {{0, "notexample.com"}}}), false},
        {"TLS: another site", ClientHello({.Names = {{0, "example.net"}}}), false},
        {"TLS: cut before the name", Head(ClientHello({.Names = {{0, "example.com"}}}), 60),
         false},
        {"HTTP: upper case with a trailing dot", httpRequest("EXAMPLE.COM."), true},
        {"HTTP: with a port", httpRequest("www.example.com:8080"), true},
        {"HTTP: normalized site", httpRequest("a.other.org"), true},
        {"HTTP: a parent of the site", httpRequest("com"), false},
        {"HTTP/2 request line", httpRequest("example.com", "HTTP/2"), false},
        {"neither", {1, 2, 3}, false},
    };
    for (const auto& c : cases) {
        auto verdict = stack_->CheckFirstWords(c.Bytes);
        // The verdict is a status that holds when the bytes may go, so a blocked row expects it to
        // be false.
        EXPECT_EQ(!verdict, c.Blocked) << c.Name;
        if (!verdict) {
            EXPECT_TRUE(verdict.error().Is(ErrBlocked)) << c.Name;
        }
    }
}

// A blocked site's addresses, once learned, refuse every outgoing packet
// whatever the rules say, until the next policy is installed; look-ups of the
// site and below it fail.
TEST_F(FilterTest, LearnedSiteAddresses) {
    // Names peerIP as the DNS server, and the answer below is sent from that address.
    stack_->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, {peerIP}});
    // The rule permits all outgoing packets, so a refusal below can come only from the learned
    // address.
    const Policy policy{.Rules = {rule("out", "permit")}, .Sites = {"Example.com."}};
    stack_->SetPolicy(policy);
    // LearnSites waits for the DNS answer, which this thread has to supply.
    auto learning = std::async(std::launch::async, [&] { stack_->LearnSites(); });
    auto query = ReadUDP(next());
    ASSERT_TRUE(query && query->DstPort == 53) << "no DNS query for the site";
    // The first two bytes of a DNS message are its identifier, high byte first: 0x12 0x34 gives
    // 0x1234. The answer must carry the same one to be matched to the query.
    const uint16_t id = uint16_t(query->Payload[0] << 8 | query->Payload[1]);
    const Bytes answer = DNSReply({.ID = id,
                                   .Question = Question("example.com"),
                                   .Answers = {{.Owner = Pointer(12), .TTL = 300, .data = {192, 0, 2, 7}}}});
    input(Ethernet(ourMAC, peerMAC, 0x0800,
                   IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, udp(peerIP, ourIP, 53, query->SrcPort, answer))));
    // Waits until learning is over; a packet sent earlier could go out before the address is
    // known.
    learning.get();

    for (uint8_t proto : {protoTCP, protoUDP, protoICMP}) {
        auto sent = send(proto, farIP, 40000, 443);
        // Cast to int because a uint8_t would be printed as a character.
        ASSERT_FALSE(sent) << int(proto);
        EXPECT_TRUE(sent.error().Is(ErrBlocked));
    }
    EXPECT_TRUE(send(protoUDP, peerIP, 40000, 443)) << "other addresses pass";
    EXPECT_TRUE(frameSent());
    for (const char* name : {"example.com", "WWW.example.com."}) {
        auto found = stack_->LookupHost(name);
        ASSERT_FALSE(found) << name;
        EXPECT_TRUE(found.error().Is(ErrBlocked)) << name;
    }

    // Installing the very same policy is enough to drop the learned addresses.
    stack_->SetPolicy(policy);
    EXPECT_TRUE(send(protoTCP, farIP, 40000, 443)) << "forgotten with the next policy";
    EXPECT_TRUE(frameSent());
}

// A suite's tests must share one fixture class, and these need the live connections of TCPTest
// rather than the two neighbours of FilterTest.
class FilterTCPTest : public TCPTest {};

// A connection's first write naming a blocked site fails and resets the
// connection; later writes are not looked at.
TEST_F(FilterTCPTest, FirstWriteNamingABlockedSite) {
    stack_->SetPolicy(Policy{.Sites = {"example.com"}});
    auto c = dial();
    auto w = c->Write(ClientHello({.Names = {{0, "www.example.com"}}}));
    ASSERT_FALSE(w.Err);
    EXPECT_TRUE(w.Err.error().Is(ErrBlocked));
    // None of the bytes count as written.
    EXPECT_EQ(w.N, 0u);
    EXPECT_TRUE(sent().Has(tcpRST)) << "the connection is aborted";

    const auto hello = ClientHello({.Names = {{0, "example.com"}}});
    auto split = dial();
    // The first 20 bytes end inside the fixed part of the hello, well before the name, so the
    // first write shows no site. The second holds the whole name and still goes out, because it is
    // no longer the first.
    const std::vector<uint8_t> first(hello.begin(), hello.begin() + 20), rest(hello.begin() + 20, hello.end());
    for (const auto& part : {first, rest}) {
        auto r = split->Write(part);
        EXPECT_TRUE(r.Err) << r.Err.error().Message();
        Sent s = sent();
        EXPECT_EQ(s.data, part);
        // Acknowledges the part just sent, up to its sequence number plus its length, so that the
        // next write does not wait behind unacknowledged data.
        ackUpTo(s.seq() + uint32_t(s.data.size()));
    }
    split->Abort();
    sent();
}

// An accepted connection's segments keep coming in under a policy that
// refuses everything unsolicited, also once its flow has aged out.
TEST_F(FilterTCPTest, EstablishedConnectionsPassInbound) {
    // The handshake has to come before the policy, which would refuse the SYN.
    auto c = accept();
    stack_->SetPolicy(Policy{.DefaultIn = "deny"});
    // One second more than a flow lives, so the data below gets in on the strength of the
    // connection itself.
    clock_.Advance(121s);
    sendData({1, 2, 3}, tcpACK | tcpPSH);
    // Once all three bytes are waiting, the Read below returns them in one piece.
    ASSERT_TRUE(StackInspector::WaitFor(*c, [](const auto& v) { return v.Unread == 3; }, 2s))
        << "the data did not come in";
    uint8_t buf[3];
    auto r = c->Read(buf);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 3u);
    // A new connection's SYN is refused, even from the same peer.
    send({.SrcPort = peerPort + 1, .DstPort = ourPort, .seq = 7, .flags = tcpSYN});
    // The abort's reset marks the end of the output. The loop reads up to it, and a SYN-ACK for
    // the refused SYN would show up on the way, addressed to peerPort + 1.
    c->Abort();
    for (Sent s = sent(); !s.Has(tcpRST); s = sent()) {
        EXPECT_EQ(s.H.DstPort, peerPort) << "the SYN got an answer";
        if (s.H.DstPort != peerPort) break;
    }
}

}  // namespace
}  // namespace inet::testing
