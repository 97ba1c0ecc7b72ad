// The DHCP client against a lying server over TAP, in a network namespace the
// test makes. A lease of no time, dozens of name servers and a repeated
// option are taken in a form that works (the shortest lease, the first few
// servers, both copies); an offer or an acknowledgement whose address, mask
// or gateway cannot work is refused as if the server had refused, and the
// client ends up with the sound lease the server gives next. Whatever the
// server says over and over, the client sends no more than a handful of
// messages a minute. The client's clock runs 60 times faster than real time:
// its pause after a refusal and the minute it is watched take a fraction of a
// second and a second.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "inet/dhcp.h"
#include "tests/interop/dhcp_client_loop.h"
#include "tests/interop/fast_dhcp_clock.h"
#include "tests/interop/lying_dhcp_server.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
using inet::testing::DHCPReply;

const inet::IPAddr serverAddr{10, 77, 0, 1};
const SoundLease sound{inet::Prefix::Parse("10.77.0.50/24").value(), serverAddr, 120};

// The messages a client that neither loops nor refuses without cause sends in
// a minute after its lease: a renewal or two of a 60-second lease, with
// room for the retransmissions of a loaded machine. A client that asks again
// at once for a lease of no time sent about 142,000.
constexpr size_t mostMessagesAMinute = 12;

struct LieCase {
    std::string Name;
    DHCPLie Lie;
    std::vector<inet::IPAddr> NameServers = {serverAddr};  // what the client keeps
};

std::vector<inet::IPAddr> addrs(uint8_t third, int count) {
    std::vector<inet::IPAddr> a;
    for (int i = 1; i <= count; i++) a.push_back({10, 77, third, uint8_t(i)});
    return a;
}

std::vector<uint8_t> addrBytes(const std::vector<inet::IPAddr>& a) {
    std::vector<uint8_t> b;
    for (auto x : a) std::ranges::copy(x.Bytes(), std::back_inserter(b));
    return b;
}

// Lies that cannot work, each told once in the first offer and once in the
// first acknowledgement.
std::vector<LieCase> refusedLies() {
    const struct {
        const char* Name;
        std::function<void(DHCPReply&)> Spoil;
    } lies[] = {
        {"MaskOfNoBits", [](DHCPReply& r) { SetOption(r, inet::optSubnet, {0, 0, 0, 0}); }},
        {"GatewayOutsideTheSubnet",
         [](DHCPReply& r) { SetOption(r, inet::optRouter, inet::testing::AddrBytes({10, 78, 0, 1})); }},
        {"TheSubnetsBroadcastAddress", [](DHCPReply& r) { r.yiaddr = {10, 77, 0, 255}; }},
        {"ALoopbackAddress", [](DHCPReply& r) { r.yiaddr = {127, 0, 0, 5}; }},
    };
    std::vector<LieCase> cases;
    for (const auto& l : lies) {
        cases.push_back({fmt::format("{}InTheOffer", l.Name), {l.Spoil, LieIn::FirstOffer}});
        cases.push_back({fmt::format("{}InTheAck", l.Name), {l.Spoil, LieIn::FirstAck}});
    }
    return cases;
}

std::vector<LieCase> lieCases() {
    std::vector<LieCase> cases = {
        {"ALeaseOfNoTime", {[](DHCPReply& r) { SetOption(r, inet::optLease, inet::testing::SecondsBytes(0)); }}},
        {"SixtyThreeNameServers",
         {[](DHCPReply& r) { SetOption(r, inet::optDNS, addrBytes(addrs(1, 63))); }},
         addrs(1, 3)},
        {"TheNameServerOptionTwice",
         {[](DHCPReply& r) { r.Options.push_back({inet::optDNS, inet::testing::AddrBytes({10, 77, 9, 9})}); }},
         {serverAddr, {10, 77, 9, 9}}},
    };
    std::ranges::move(refusedLies(), std::back_inserter(cases));
    return cases;
}

void PrintTo(const LieCase& c, std::ostream* os) { *os << c.Name; }

// The first messages the server heard, for a failure's message.
std::string describe(const std::vector<HeardDHCP>& heard, platform::Time t0) {
    constexpr size_t shown = 16;
    std::string s;
    for (size_t i = 0; i < std::min(heard.size(), shown); i++)
        s += fmt::format("  {:.1f} s: xid {:08x} type {}\n", std::chrono::duration<double>(heard[i].At - t0).count(),
                         heard[i].Xid, heard[i].Type);
    if (heard.size() > shown) s += fmt::format("  and {} more\n", heard.size() - shown);
    return s;
}

class LyingDHCP : public ::testing::TestWithParam<LieCase> {
protected:
    void SetUp() override {
        auto made = TapStack::Make("10.77.0.1/24", "");
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
        tap_->Stack().SetDHCPClock(clock_);
    }

    std::shared_ptr<FastDHCPClock> clock_ = std::make_shared<FastDHCPClock>(60);
    std::unique_ptr<TapStack> tap_;
};

// What the client did with the first transaction, the one the server lied
// in: an offer that cannot work is not asked for, a lease that cannot work is
// declined; then it pauses, as after a refusal, before it starts over.
void expectRefused(const std::vector<HeardDHCP>& heard, LieIn in) {
    ASSERT_FALSE(heard.empty());
    const uint32_t first = heard[0].Xid;
    auto next = std::ranges::find_if(heard, [&](const HeardDHCP& h) { return h.Xid != first; });
    const std::vector<HeardDHCP> lied(heard.begin(), next);
    auto typed = [&](uint8_t type) {
        return std::ranges::count_if(lied, [&](const HeardDHCP& h) { return h.Type == type; });
    };
    EXPECT_GE(typed(inet::dhcpDiscover), 1);
    if (in == LieIn::FirstOffer) {
        EXPECT_EQ(typed(inet::dhcpRequest), 0) << "an offer that cannot work was asked for";
        EXPECT_EQ(typed(inet::dhcpDecline), 0);
    } else {
        EXPECT_GE(typed(inet::dhcpRequest), 1);
        EXPECT_EQ(typed(inet::dhcpDecline), 1) << "a lease that cannot work was not declined once";
        EXPECT_EQ(lied.back().Type, inet::dhcpDecline) << "the client went on asking after it declined";
        EXPECT_EQ(lied.back().Requested, sound.Addr.Addr) << "the decline names another address";
    }
    ASSERT_TRUE(next != heard.end()) << "the client did not start over";
    EXPECT_EQ(next->Type, inet::dhcpDiscover);
    // The server stamps each message when it reads it, on a clock that runs 60
    // times real time: a few milliseconds of scheduling between the two reads
    // are a fraction of a second here (9.8 s was seen on a loaded machine), so
    // the pause is held to half its length, which still tells it from none.
    EXPECT_GE(next->At - lied.back().At, inet::dhcpPause / 2) << "the client started over without a pause";
}

TEST_P(LyingDHCP, TheClientEndsUpWithAWorkingAddressAndDoesNotLoop) {
    const LieCase& c = GetParam();
    const platform::Time t0 = clock_->Now();
    auto server = LyingDHCPServer::Start(tap_->Linux().Name(), tap_->LinuxName(), sound, c.Lie, clock_);
    ASSERT_TRUE(server) << server.error().Message();
    DHCPClientLoop client(tap_->Stack());

    // The first lease the client takes is one that works: a lie it cannot
    // use leaves it without one until the server tells the truth.
    auto lease = client.Next(20s);
    auto heard = (*server)->Heard();
    ASSERT_TRUE(lease) << "no lease; the server heard:\n" << describe(heard, t0);
    const inet::Config want{sound.Addr, serverAddr, c.NameServers};
    EXPECT_EQ(lease->Config, want) << fmt::format("name servers {}", lease->Config.DNS);
    EXPECT_EQ(tap_->Stack().Config(), lease->Config);
    auto request = std::ranges::find_if(heard.rbegin(), heard.rend(),
                                        [](const HeardDHCP& h) { return h.Type == inet::dhcpRequest; });
    ASSERT_NE(request, heard.rend());
    EXPECT_GE(lease->Renew - request->At, inet::dhcpShortestRenewal);
    EXPECT_GE(lease->Expires - request->At, inet::dhcpShortestLease);

    auto ping = tap_->Linux().Exec(fmt::format("ping -c 1 -W 2 {}", sound.Addr.Addr.String()));
    EXPECT_EQ(ping.Status, 0) << "Linux cannot reach the leased address\n" << ping.Output;

    if (c.Lie.In != LieIn::EveryAnswer) {
        // Told once: refused, and the truth taken next.
        expectRefused(heard, c.Lie.In);
        return;
    }
    // Told in every answer: for a minute of the client's clock from the
    // lease (ten with ZEM_SOAK), the client keeps its address and sends a
    // renewal or two a minute.
    const int minutes = std::getenv("ZEM_SOAK") != nullptr ? 10 : 1;
    const platform::Time leased = clock_->Now();
    const platform::MonoTime end = platform::After(clock_->Real(minutes * 60s));
    int leasesReported = 0;
    for (auto now = platform::MonoNow(); now < end; now = platform::MonoNow())
        if (client.Next(end - now)) leasesReported++;
    heard = (*server)->Heard();
    const auto sent = std::ranges::count_if(heard, [&](const HeardDHCP& h) { return h.At >= leased; });
    RecordProperty("messages_in_a_minute", int(sent / minutes));
    EXPECT_LE(size_t(sent), minutes * mostMessagesAMinute) << "the server heard:\n" << describe(heard, t0);
    EXPECT_LE(leasesReported, 3 * minutes);
    EXPECT_EQ(tap_->Stack().Config(), want) << "the address went";
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingDHCP, ::testing::ValuesIn(lieCases()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace interop
