// Frame input and output of the stack core: which frames get in, which sends
// get out, and the error values.
#include <gtest/gtest.h>

#include "inet/testing/stack_fixture.h"

namespace inet::testing {
namespace {


// Callers compare errors by identity and people read their texts, so both are pinned here: each
// error must keep its exact message and still be recognised after Wrap has put context around it.
TEST(Errors, MessagesAndIdentity) {
    // The error is held by reference, so a row refers to the global itself and its address can be
    // compared below.
    struct Case {
        const platform::Error& err;
        const char* Message;
    } cases[] = {
        {ErrNoAddress, "inet: no address yet"},
        {ErrUnreachable, "inet: host unreachable"},
        {ErrTimeout, "inet: timed out"},
        {ErrTooBig, "inet: packet too big"},
        {ErrRefused, "inet: connection refused"},
        {ErrReset, "inet: connection reset"},
        {ErrPortInUse, "inet: port in use"},
        {ErrClosed, "inet: closed"},
        {ErrDisabled, "inet: the interface is turned off"},
        {ErrBlocked, "inet: blocked by the network's rules"},
        {ErrNAK, "inet: DHCP server refused the address"},
        {ErrNotFound, "inet: no such host"},
        {ErrBadName, "inet: not a valid name"},
        {ErrNoDNS, "inet: no DNS server"},
        {errMalformed, "inet: malformed DNS answer"},
        {errMismatch, "inet: not our answer"},
        {errServer, "inet: the DNS server failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Message(), c.Message);
        EXPECT_TRUE(c.err.Wrap("pinging").Is(c.err));
        // ErrTimeout is left out because it does match itself; the others must not pass for a
        // timeout.
        if (&c.err != &ErrTimeout) {
            EXPECT_FALSE(c.err.Is(ErrTimeout)) << c.Message;
        }
    }
    // The size is checked too, so a name added to the table fails here until this test knows it.
    EXPECT_EQ(protoNames.size(), 3u);
    EXPECT_EQ(protoNames.at("icmp"), 1);
    EXPECT_EQ(protoNames.at("tcp"), 6);
    EXPECT_EQ(protoNames.at("udp"), 17);
}

// Making a stack must send nothing and leave every setting at its zero value; an ipID of 0 shows
// that no IPv4 packet has been numbered yet.
TEST_F(StackTest, NewStackStartsEmpty) {
    EXPECT_EQ(stack_->MAC(), ourMAC);
    EXPECT_EQ(stack_->Config(), Config{});
    EXPECT_EQ(stack_->Policy(), Policy{});
    EXPECT_EQ(StackInspector::ipID(*stack_), 0);
    EXPECT_EQ(device_->Pending(), 0u);
}

// Which frames the stack takes in, seen through ARP: a request for the
// interface address is answered from the receiving task before Input returns.
TEST_F(StackTest, FrameInputFilters) {
    configure();
    // The same valid request serves every row but the 13-byte one, so a missing answer can only
    // come from the frame around it or from the policy.
    const Bytes request = ARPPacket(1, peerMAC, peerIP, HardwareAddr{}, ourIP);
    // The group bit is set but this is not the broadcast address, and Input compares the
    // destination with its own address and Broadcast alone.
    const HardwareAddr multicast{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
    // The 13-byte row is 6 destination bytes and 7 more, one short of the 14-byte Ethernet header.
    // A BlockMACs rule is an address and a mask: Broadcast as the mask compares all 48 bits, while
    // ff:ff:ff:00:00:00 compares the first three bytes, so any address starting 02:00:00 matches.
    struct Case {
        const char* Name;
        Bytes Frame;
        Policy policy;
        bool Answered;
    } cases[] = {
        {"broadcast", Ethernet(Broadcast, peerMAC, 0x0806, request), {}, true},
        {"to us", Ethernet(ourMAC, peerMAC, 0x0806, request), {}, true},
        {"to another host", Ethernet(otherMAC, peerMAC, 0x0806, request), {}, false},
        {"to a multicast group", Ethernet(multicast, peerMAC, 0x0806, request), {}, false},
        {"13 bytes", Bytes(Broadcast.Bytes.begin(), Broadcast.Bytes.end()) + Bytes{2, 0, 0, 0, 0, 9, 8},
         {}, false},
        {"IPv6 type", Ethernet(Broadcast, peerMAC, 0x86dd, request), {}, false},
        {"VLAN tag", Ethernet(Broadcast, peerMAC, 0x8100, request), {}, false},
        {"interface off", Ethernet(Broadcast, peerMAC, 0x0806, request), Policy{.Off = true}, false},
        {"source blocked", Ethernet(Broadcast, peerMAC, 0x0806, request),
         Policy{.BlockMACs = {{peerMAC, Broadcast}}}, false},
        {"other source blocked", Ethernet(Broadcast, peerMAC, 0x0806, request),
         Policy{.BlockMACs = {{otherMAC, Broadcast}}}, true},
        {"vendor prefix blocked", Ethernet(Broadcast, peerMAC, 0x0806, request),
         Policy{.BlockMACs = {{{{0x02, 0, 0, 0xaa, 0xbb, 0xcc}}, {{0xff, 0xff, 0xff, 0, 0, 0}}}}}, false},
    };
    for (auto& c : cases) {
        // The policy goes in before the address is set again, so in the "interface off" row the
        // address is present and the silence is the filter's doing, not that of a missing address.
        stack_->SetPolicy(c.policy);
        configure();  // turning the interface off clears the address
        input(c.Frame);
        // One answer at most is expected; the queue is then emptied so that a row's frames are not
        // counted in the next.
        EXPECT_EQ(device_->Pending(), c.Answered ? 1u : 0u) << c.Name;
        while (device_->Pending() > 0) device_->Next();
    }
}

// The frame ends with its Ethernet header, so Input hands ipInput a slice of 14 - 14 = 0 bytes,
// which must be dropped before any IPv4 field is read.
TEST_F(StackTest, EmptyIPv4PayloadIsDropped) {
    configure();
    input(Ethernet(ourMAC, peerMAC, 0x0800, {}));
    EXPECT_EQ(device_->Pending(), 0u);
}

// Sending asks the filter before it reaches the device: a refusal returns the filter's error and
// no frame goes out, and a failure of the device itself comes back to the caller.
TEST_F(StackTest, SendFrameChecksPolicyFirst) {
    const Bytes payload = {1, 2, 3};
    const platform::Error deviceDown = platform::Error::New("test: device down");
    // A rule of {{}, {}} has an all-zero mask, which compares no bits and so matches every
    // address; broadcast still passes it. Where Off and a block rule both apply, ErrDisabled wins.
    struct Case {
        const char* Name;
        Policy policy;
        HardwareAddr Dst;
        bool DeviceFails;
        const platform::Error* Want;  // nullptr: sent
    } cases[] = {
        {"plain", {}, peerMAC, false, nullptr},
        {"off", Policy{.Off = true}, peerMAC, false, &ErrDisabled},
        {"off before block rules", Policy{.Off = true, .BlockMACs = {{{}, {}}}}, peerMAC, false, &ErrDisabled},
        {"block all: unicast", Policy{.BlockMACs = {{{}, {}}}}, peerMAC, false, &ErrBlocked},
        {"block all: broadcast passes", Policy{.BlockMACs = {{{}, {}}}}, Broadcast, false, nullptr},
        {"block one: it", Policy{.BlockMACs = {{peerMAC, Broadcast}}}, peerMAC, false, &ErrBlocked},
        {"block one: another", Policy{.BlockMACs = {{peerMAC, Broadcast}}}, otherMAC, false, nullptr},
        {"device error", {}, peerMAC, true, &deviceDown},
    };
    for (const auto& c : cases) {
        stack_->SetPolicy(c.policy);
        // Set anew for each row, so a failure asked for by one row does not last into another.
        device_->FailSends(c.DeviceFails ? std::optional(deviceDown) : std::nullopt);
        auto st = StackInspector::sendFrame(*stack_, c.Dst, 0x88b5, payload);
        if (c.Want == nullptr) {
            ASSERT_TRUE(st) << c.Name << ": " << st.error().Message();
            // The whole frame is compared, which also checks that the header carries our own
            // address as its source and that nothing is padded: 14 + 3 bytes here.
            EXPECT_EQ(next(), Ethernet(c.Dst, ourMAC, 0x88b5, payload)) << c.Name;
        } else {
            // Stops the test here if the send succeeded, since error() is read next.
            ASSERT_FALSE(st) << c.Name;
            EXPECT_TRUE(st.error().Is(*c.Want)) << c.Name << ": " << st.error().Message();
            EXPECT_EQ(device_->Pending(), 0u) << c.Name;
        }
    }
}

TEST_F(StackTest, TurningOffClearsTheConfiguration) {
    stack_->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, {IPAddr{10, 0, 0, 53}}});
    // A policy that is not off must leave the configuration alone. The site also shows the form
    // names are kept in: "Example.COM." comes back in lower case without its final dot.
    stack_->SetPolicy(Policy{.Sites = {"Example.COM."}});
    EXPECT_EQ(stack_->Config().Addr, (Prefix{ourIP, 24}));
    EXPECT_EQ(stack_->Policy().Sites, std::vector<std::string>{"example.com"});
    // Address, gateway and name servers must all go, as the comparison with an empty Config
    // checks.
    stack_->SetPolicy(Policy{.Off = true});
    EXPECT_EQ(stack_->Config(), Config{});
    EXPECT_TRUE(stack_->Policy().Off);
}

// Neighbours stay known when the address goes and comes back, so a renewed configuration costs no
// new ARP exchange.
TEST_F(StackTest, SetConfigKeepsTheResolutionTable) {
    configure();
    learnPeer();
    stack_->SetConfig(Config{});
    // The address is needed again because the send below names no source and so uses the
    // interface's.
    configure();
    ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{}));
    Bytes frame = next();
    // Bytes 12 and 13 follow the two 6-byte addresses and hold the type; a new resolution would
    // have sent an ARP request first, with 0x0806 here.
    EXPECT_EQ(frame[12], 0x08);
    EXPECT_EQ(frame[13], 0x00);  // IPv4 at once: no new resolution
}

}  // namespace
}  // namespace inet::testing
