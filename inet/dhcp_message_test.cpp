// DHCP messages: the bytes the client sends, the checks on what it reads, and
// the lease an acknowledgement gives.
#include <gtest/gtest.h>

#include "inet/dhcp.h"
#include "inet/errors.h"
#include "inet/testing/dhcp_frames.h"
#include "inet/testing/frames.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Six different bytes, so a hardware address written in the wrong order or at the wrong offset
// shows up. In a message they fill bytes 28 to 33.
constexpr HardwareAddr mac{{0x02, 0x00, 0x0a, 0x1b, 0x2c, 0x3d}};

// Compares a whole discover byte for byte, in two halves: the fixed part and the options.
TEST(DHCPMessage, Discover) {
    // The four bytes of the transaction id differ, which pins their order in the message.
    Bytes m = BuildDHCPMessage(mac, dhcpDiscover, 0x01020304, std::nullopt, {});
    // 240 fixed bytes, then 3 for the type, 7 for the parameter list, 5 for the host name and 1
    // for the end. A wrong size stops the test before the slices below are taken.
    ASSERT_EQ(m.size(), 256u);
    // Starts as all zeros, so the comparison also proves that the bytes not set here, ciaddr among
    // them, stay zero in a discover.
    Bytes fixed(dhcpFixed);
    fixed[0] = 1, fixed[1] = 1, fixed[2] = 6;
    fixed[4] = 1, fixed[5] = 2, fixed[6] = 3, fixed[7] = 4;
    fixed[10] = 0x80;  // broadcast flag
    std::copy(mac.Bytes.begin(), mac.Bytes.end(), fixed.begin() + 28);
    fixed[236] = 99, fixed[237] = 130, fixed[238] = 83, fixed[239] = 99;
    EXPECT_EQ(Bytes(m.begin(), m.begin() + dhcpFixed), fixed);
    // Each option is code, length, value: 53 with one byte (discover), 55 with five requested
    // codes, 12 with three letters, then the bare end code.
    const Bytes options = {53, 1, 1, 55, 5, 1, 3, 6, 51, 58, 12, 3, 'z', 'e', 'm', 255};
    EXPECT_EQ(Bytes(m.begin() + dhcpFixed, m.end()), options);
}

// Covers the two forms of a request, the one that follows an offer and the one that renews, and
// then option values of unusual length.
TEST(DHCPMessage, Requests) {
    const DHCPOption extra[] = {{optRequested, {10, 0, 2, 15}}, {optServer, {10, 0, 2, 2}}};
    Bytes acquiring = BuildDHCPMessage(mac, dhcpRequest, 7, std::nullopt, extra);
    // The 256 bytes of a message without extras, plus two address options of 2 + 4 bytes each.
    ASSERT_EQ(acquiring.size(), 268u);
    EXPECT_EQ(acquiring[10], 0x80);
    // The extra options stand between the host name and the end code, in the order they were
    // passed.
    const Bytes tail = {53, 1, 3, 55, 5, 1, 3, 6, 51, 58, 12, 3, 'z', 'e', 'm', 50, 4, 10, 0, 2, 15, 54, 4, 10, 0, 2, 2, 255};
    EXPECT_EQ(Bytes(acquiring.begin() + dhcpFixed, acquiring.end()), tail);

    // Renewing: the address in ciaddr, no broadcast flag, no extra options.
    Bytes renewing = BuildDHCPMessage(mac, dhcpRequest, 7, IPAddr{10, 0, 2, 15}, {});
    ASSERT_EQ(renewing.size(), 256u);
    // One slice spans both fields: bytes 10 and 11 are the flags, which must be zero, and 12 to 15
    // are ciaddr.
    EXPECT_EQ(Bytes(renewing.begin() + 10, renewing.begin() + 16), (Bytes{0, 0, 10, 0, 2, 15}));

    // An empty server identifier is sent as it came; an oversized value is
    // cut at 255 bytes rather than spoiling the length byte.
    const DHCPOption odd[] = {{optServer, {}}, {200, Bytes(300, 7)}};
    Bytes m = BuildDHCPMessage(mac, dhcpRequest, 7, std::nullopt, odd);
    // Room for Ethernet, IPv4 and UDP headers, because ReadSent takes a whole frame and not a bare
    // DHCP message. Only the protocol fields are filled in.
    Bytes frame(14 + 20 + 8);
    frame[12] = 0x08, frame[14 + 9] = 17;  // IPv4, UDP
    auto s = ReadSent(frame + m);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->opts[optServer], Bytes{});
    // 300 bytes went in and 255 are left; the other 45 are dropped, not carried into a second
    // option.
    EXPECT_EQ(s->opts[200], Bytes(255, 7));
    EXPECT_EQ(m.back(), optEnd);
}

// Runs parseDHCP over one good reply and variations of it, then checks the fields it fills in.
TEST(DHCPMessage, Parse) {
    const DHCPReply good{.Type = dhcpAck, .xid = 0xdeadbeef, .yiaddr = {10, 0, 2, 15}, .Chaddr = mac,
                         .Options = {{optRouter, {10, 0, 2, 2}}}};
    Bytes base = DHCPReplyBytes(good);
    // Changes one byte in a copy of the good reply, so each row differs from it in a single place.
    // The offsets used are 0 (op), 239 (last cookie byte) and 33 (last byte of the hardware
    // address, 0x3d made 0x3e).
    auto spoiled = [&](size_t at, uint8_t v) {
        Bytes b = base;
        b[at] = v;
        return b;
    };
    // For changes that alter the length or the options: edits a copy of the description and builds
    // the bytes anew, leaving `good` as it was for the next row.
    auto with = [&](auto change) {
        DHCPReply r = good;
        change(r);
        return DHCPReplyBytes(r);
    };
    struct Case {
        const char* Name;
        Bytes Message;
        bool Valid;
    } cases[] = {
        {"good", base, true},
        {"padded to 300 bytes after the end", base + Bytes(300 - base.size()), true},
        {"shorter than the fixed part", Bytes(base.begin(), base.begin() + 239), false},
        {"a request, not a reply", spoiled(0, 1), false},
        {"wrong magic cookie", spoiled(239, 98), false},
        {"another client's hardware address", spoiled(33, 0x3e), false},
        {"no message type", with([](DHCPReply& r) { r.Type = 0; }), false},
        {"message type 0", with([](DHCPReply& r) { r.Type = 0, r.Options.push_back({optType, {0}}); }), false},
        {"message type of two bytes",
         with([](DHCPReply& r) { r.Type = 0, r.Options.push_back({optType, {5, 5}}); }), false},
        {"pad bytes between options",
         with([](DHCPReply& r) { r.Options.insert(r.Options.begin(), {optPad, {}}); }), true},
        {"no end option: the list ends with the message", with([](DHCPReply& r) { r.End = false; }), true},
        {"cut in a value", Bytes(base.begin(), base.end() - 3), false},
        {"cut after a code", Bytes(base.begin(), base.end() - 6) + Bytes{optRouter}, false},
        {"garbage after the end option", base + Bytes{1, 200}, true},
    };
    // EXPECT and the row's name, so a failing row is identified and the rest still run.
    for (const auto& c : cases) {
        auto m = parseDHCP(c.Message, mac);
        EXPECT_EQ(m.has_value(), c.Valid) << c.Name;
    }

    // Validity alone does not show that the fields were read from the right offsets, so the good
    // reply's values are checked one by one.
    auto m = parseDHCP(base, mac);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->typ, dhcpAck);
    EXPECT_EQ(m->xid, 0xdeadbeefu);
    EXPECT_EQ(m->yiaddr, (IPAddr{10, 0, 2, 15}));
    EXPECT_EQ(m->opts.at(optRouter), (Bytes{10, 0, 2, 2}));

    // A code that occurs twice has its values joined in order.
    auto twice = parseDHCP(with([](DHCPReply& r) { r.Options.push_back({optRouter, {10, 0, 2, 3}}); }), mac);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->opts.at(optRouter), (Bytes{10, 0, 2, 2, 10, 0, 2, 3}));
}

// Checks leaseFrom on options that went through parseDHCP, so joined and odd-length values reach
// it as they would from a server.
TEST(DHCPMessage, LeaseFromAcknowledgement) {
    // A fixed time is enough because leaseFrom takes `now` as an argument and reads no clock; the
    // expected times are then exact sums.
    const platform::Time t0 = platform::Time(1000h);
    struct Case {
        const char* Name;
        std::vector<DHCPOption> Options;
        Lease Want;
    } cases[] = {
        {"mask, router, two name servers, lease time without renewal time",
         {{optSubnet, {255, 255, 255, 0}},
          {optRouter, {10, 0, 0, 1}},
          {optDNS, {10, 0, 0, 53, 9, 9, 9, 9}},
          {optLease, SecondsBytes(7200)},
          {optServer, {10, 0, 0, 1}}},
         {{Prefix{{10, 0, 0, 7}, 24}, IPAddr{10, 0, 0, 1}, {{10, 0, 0, 53}, {9, 9, 9, 9}}},
          IPAddr{10, 0, 0, 1},
          t0 + 3600s,
          t0 + 7200s}},
        {"nothing but the type: the defaults", {}, {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + 1800s, t0 + 3600s}},
        {"lease time of two bytes is not a lease time",
         {{optLease, {0, 60}}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + 1800s, t0 + 3600s}},
        {"renewal time given", {{optLease, SecondsBytes(600)}, {optRenewal, SecondsBytes(100)}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + 100s, t0 + 600s}},
        {"mask counted byte by byte; long router and DNS lists",
         {{optSubnet, {255, 0, 255, 128}},
          {optRouter, {10, 0, 0, 1, 10, 0, 0, 2}},
          {optDNS, {1, 1, 1, 1, 8, 8}}},
         {{Prefix{{10, 0, 0, 7}, 17}, IPAddr{10, 0, 0, 1}, {{1, 1, 1, 1}}}, {}, t0 + 1800s, t0 + 3600s}},
        {"short mask, router and server identifier are ignored",
         {{optSubnet, {255, 255}}, {optRouter, {10, 0}}, {optServer, {}}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + 1800s, t0 + 3600s}},
        {"a lease of 0 s: the shortest lease and renewal time",
         {{optLease, SecondsBytes(0)}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + dhcpShortestRenewal, t0 + dhcpShortestLease}},
        {"a renewal time of 0 s", {{optLease, SecondsBytes(600)}, {optRenewal, SecondsBytes(0)}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + dhcpShortestRenewal, t0 + 600s}},
        {"many name servers: the first three that can be hosts, in order",
         {{optDNS, {127, 0, 0, 1, 10, 0, 0, 53, 0, 0, 0, 0, 10, 0, 0, 54, 224, 0, 0, 1, 10, 0, 0, 55, 10, 0, 0, 56}}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {{10, 0, 0, 53}, {10, 0, 0, 54}, {10, 0, 0, 55}}}, {}, t0 + 1800s, t0 + 3600s}},
        {"the name server option twice: both copies",
         {{optDNS, {10, 0, 0, 53}}, {optDNS, {10, 0, 0, 54}}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {{10, 0, 0, 53}, {10, 0, 0, 54}}}, {}, t0 + 1800s, t0 + 3600s}},
        {"the longest lease there is", {{optLease, SecondsBytes(0xffffffff)}},
         {{Prefix{{10, 0, 0, 7}, 24}, {}, {}}, {}, t0 + platform::Duration(std::chrono::seconds(0xffffffffu)) / 2, t0 + std::chrono::seconds(0xffffffffu)}},
    };
    for (const auto& c : cases) {
        auto m = parseDHCP(DHCPReplyBytes({.Type = dhcpAck, .xid = 1, .yiaddr = {10, 0, 0, 7}, .Chaddr = mac,
                                           .Options = c.Options}),
                           mac);
        ASSERT_TRUE(m) << c.Name;
        EXPECT_EQ(leaseFrom(*m, t0), c.Want) << c.Name;
    }
}

// Checks CheckLease on both sides of its limits, such as /8 against /7, and /31 where the subnet's
// lowest address is a valid host.
TEST(DHCPMessage, LeasesThatCannotWorkAreRefused) {
    struct Case {
        const char* Name;
        inet::Config Config;
        // A /32 works only without a gateway: the one address in such a subnet is our own, which
        // is refused as a gateway.
        bool Works;
    } cases[] = {
        {"a usual lease", {Prefix{{10, 0, 2, 15}, 24}, IPAddr{10, 0, 2, 2}, {}}, true},
        {"no gateway", {Prefix{{10, 0, 2, 15}, 24}, {}, {}}, true},
        {"/31: both addresses are hosts'", {Prefix{{10, 0, 2, 0}, 31}, IPAddr{10, 0, 2, 1}, {}}, true},
        {"/32 without a gateway", {Prefix{{10, 0, 2, 15}, 32}, {}, {}}, true},
        {"/8", {Prefix{{10, 0, 2, 15}, 8}, IPAddr{10, 0, 0, 1}, {}}, true},
        {"no address", {}, false},
        {"mask /0", {Prefix{{10, 0, 2, 15}, 0}, IPAddr{10, 0, 2, 2}, {}}, false},
        {"mask /7", {Prefix{{10, 0, 2, 15}, 7}, {}, {}}, false},
        {"the subnet's broadcast", {Prefix{{10, 0, 2, 255}, 24}, IPAddr{10, 0, 2, 2}, {}}, false},
        {"the subnet's own address", {Prefix{{10, 0, 2, 0}, 24}, IPAddr{10, 0, 2, 2}, {}}, false},
        {"loopback", {Prefix{{127, 0, 0, 5}, 8}, {}, {}}, false},
        {"the zero address", {Prefix{{0, 0, 0, 0}, 24}, {}, {}}, false},
        {"multicast", {Prefix{{224, 0, 0, 5}, 24}, {}, {}}, false},
        {"class E", {Prefix{{250, 0, 0, 5}, 24}, {}, {}}, false},
        {"a gateway outside the subnet", {Prefix{{10, 0, 2, 15}, 24}, IPAddr{10, 0, 3, 1}, {}}, false},
        {"our own address as the gateway", {Prefix{{10, 0, 2, 15}, 24}, IPAddr{10, 0, 2, 15}, {}}, false},
        {"the broadcast address as the gateway", {Prefix{{10, 0, 2, 15}, 24}, IPAddr{10, 0, 2, 255}, {}}, false},
    };
    for (const auto& c : cases) {
        // The server and times stay unset, since CheckLease looks at the configuration alone.
        auto checked = CheckLease(Lease{.Config = c.Config});
        EXPECT_EQ(checked.has_value(), c.Works) << c.Name;
        if (!checked) {
            // The kind of error matters to DHCPClient::Run: on ErrBadLease it drops the lease and
            // acquires anew, while after other failures, ErrNAK aside, it keeps the address and
            // retries until the lease expires.
            EXPECT_TRUE(checked.error().Is(ErrBadLease)) << c.Name;
        }
    }
}

}  // namespace
}  // namespace inet::testing
