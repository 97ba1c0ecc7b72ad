// The DHCP client against a scripted server: acquisition, back-off, renewal
// and its retries, refusals, lost leases, and answers that are not ours. The
// client's clock moves only when the test moves it, so hours of lease take no
// time and nothing sleeps.
#include <gtest/gtest.h>

#include <future>

#include "inet/dhcp.h"
#include "inet/testing/dhcp_frames.h"
#include "inet/testing/frames.h"
#include "inet/testing/manual_dhcp_clock.h"
#include "inet/testing/stack_fixture.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

const IPAddr serverIP = peerIP;
const HardwareAddr serverMAC = peerMAC;

class DHCPClientTest : public ::testing::Test {
protected:
    // Keeps every frame the stack sends with the client's time of sending.
    class RecordingDevice final : public Device {
    public:
        explicit RecordingDevice(ManualDHCPClock& c) : clock(c) {}
        HardwareAddr MAC() const override { return ourMAC; }
        int MTU() const override { return 1500; }
        platform::Status Send(std::vector<uint8_t> frame) override {
            if (failing.load()) return platform::Fail(ErrUnreachable);
            sent.TryPush({clock.Now(), std::move(frame)});
            return platform::Ok();
        }
        struct Record {
            platform::Time at;
            Bytes frame;
        };
        ManualDHCPClock& clock;
        platform::Queue<Record> sent{1 << 16};
        std::atomic<bool> failing{false};
    };

    // One message of the client's, with its time in seconds from the start.
    struct Sent {
        double at = -1;
        SentDHCP m;
    };

    DHCPClientTest() { reset(); }
    ~DHCPClientTest() override { finish(); }

    // A fresh clock, device, stack and client, for each case of a table.
    void reset() {
        finish();
        clock = std::make_shared<ManualDHCPClock>(t0);
        device = std::make_shared<RecordingDevice>(*clock);
        stack = Stack::New(device);
        stack->SetDHCPClock(clock);
        stack->SetSpawner([](std::function<void()> task) { task(); });
        stop = std::make_unique<platform::Signal>();
        result = {};
        leases = std::make_unique<platform::Queue<Lease>>(64);
    }
    // Stops the client and waits for its task to end: a lone acquisition,
    // which has no stop signal, ends once its time has run out.
    void finish() {
        if (stop) stop->Fire();
        if (clock) clock->Set(t0 + std::chrono::hours(24 * 365 * 10));
        client.Join();
    }

    double at(platform::Time t) const { return std::chrono::duration<double>(t - t0).count(); }

    // One acquisition, on a task of its own.
    void acquire(platform::Duration limit = dhcpAcquireLimit) {
        client = platform::Task([this, limit] {
            auto r = stack->DHCP(limit);
            result.set_value(r);
            clock->Finish();
        });
    }
    // The client loop, on a task of its own, until the test ends.
    void run() {
        client = platform::Task([this] {
            stack->RunDHCP(*stop, [this](const Lease& l) { leases->TryPush(l); });
            clock->Finish();
        });
    }

    // The client's next DHCP message (other frames are skipped).
    Sent next() {
        for (;;) {
            auto r = device->sent.PopFor(10s);
            if (!r) {
                ADD_FAILURE() << "the client sent no DHCP message";
                return {};
            }
            if (auto m = readSent(r->frame); m && m->dstPort == dhcpServerPort) return {at(r->at), *m};
        }
    }
    // The DHCP messages sent and not yet taken.
    std::vector<Sent> drain() {
        std::vector<Sent> out;
        while (auto r = device->sent.TryPop())
            if (auto m = readSent(r->frame); m && m->dstPort == dhcpServerPort) out.push_back({at(r->at), *m});
        return out;
    }
    static std::vector<double> times(const std::vector<Sent>& s) {
        std::vector<double> out;
        for (const auto& x : s) out.push_back(x.at);
        return out;
    }

    // The server's answer, by broadcast or to `dst` directly.
    void answer(DHCPReply r, IPAddr dst = broadcastIP) {
        if (r.chaddr.IsZero()) r.chaddr = ourMAC;
        Bytes frame = ethernet(dst == broadcastIP ? Broadcast : ourMAC, serverMAC, 0x0800,
                               ipv4({.src = serverIP, .dst = dst, .proto = 17},
                                    udp(serverIP, dst, dhcpServerPort, dhcpClientPort, dhcpReplyBytes(r))));
        stack->Input(SharedBytes::Own(frame));
    }

    // The time the client waits for next (it must wait).
    platform::Time waiting() {
        auto w = clock->NextWait();
        EXPECT_TRUE(w) << "the client is not waiting";
        return w.value_or(t0);
    }
    // Lets the client's time run with nobody answering until it waits for a
    // time past `end` (or ends); returns the time it waits for then.
    std::optional<platform::Time> silentUntil(platform::Time end) {
        for (;;) {
            auto w = clock->NextWait();
            if (!w || *w > end) return w;
            clock->Set(*w);
        }
    }

    // Plays the server through one acquisition at the present time, each
    // answer once the client waits for it.
    void grant(std::vector<DHCPOption> options) {
        Sent discover = next();
        ASSERT_EQ(discover.m.type(), dhcpDiscover);
        waiting();
        answer({.type = dhcpOffer, .xid = discover.m.xid, .yiaddr = ourIP, .options = {{optServer, addrBytes(serverIP)}}});
        Sent request = next();
        ASSERT_EQ(request.m.type(), dhcpRequest);
        waiting();
        answer({.type = dhcpAck, .xid = request.m.xid, .yiaddr = ourIP, .options = std::move(options)});
    }
    Lease nextLease() {
        auto l = leases->PopFor(10s);
        EXPECT_TRUE(l) << "no lease was reported";
        return l.value_or(Lease{});
    }
    // Makes the stack know the server's hardware address: the server asks for ours.
    void serverIntroduces() {
        stack->Input(SharedBytes::Own(
            ethernet(Broadcast, serverMAC, 0x0806, arpPacket(1, serverMAC, serverIP, HardwareAddr{}, ourIP))));
    }

    const platform::Time t0 = platform::Time(std::chrono::hours(24 * 365 * 50));
    std::shared_ptr<ManualDHCPClock> clock;
    std::shared_ptr<RecordingDevice> device;
    std::shared_ptr<Stack> stack;
    std::unique_ptr<platform::Signal> stop;
    std::promise<platform::Result<Lease>> result;
    std::unique_ptr<platform::Queue<Lease>> leases;
    platform::Task client;
};

const std::vector<DHCPOption> fullAck = {
    {optSubnet, {255, 255, 255, 0}},
    {optRouter, addrBytes(gatewayIP)},
    {optDNS, {10, 0, 0, 53, 10, 0, 0, 54}},
    {optLease, secondsBytes(7200)},
    {optServer, addrBytes(serverIP)},
};

TEST_F(DHCPClientTest, AcquiresALease) {
    acquire();
    Sent discover = next();
    EXPECT_EQ(discover.at, 0);
    EXPECT_EQ(discover.m.ethDst, Broadcast);
    EXPECT_EQ(discover.m.src, IPAddr{});
    EXPECT_EQ(discover.m.dst, broadcastIP);
    EXPECT_EQ(discover.m.srcPort, dhcpClientPort);
    EXPECT_EQ(discover.m.type(), dhcpDiscover);
    EXPECT_EQ(discover.m.flags, 0x8000);
    EXPECT_EQ(discover.m.chaddr, ourMAC);
    EXPECT_EQ(discover.m.message.size(), 256u);

    clock->Set(t0 + 500ms);
    answer({.type = dhcpOffer, .xid = discover.m.xid, .yiaddr = ourIP, .options = {{optServer, addrBytes(serverIP)}}});
    Sent request = next();
    EXPECT_EQ(request.at, 0.5);
    EXPECT_EQ(request.m.type(), dhcpRequest);
    EXPECT_EQ(request.m.xid, discover.m.xid);  // one transaction
    EXPECT_EQ(request.m.src, IPAddr{});
    EXPECT_EQ(request.m.dst, broadcastIP);
    EXPECT_EQ(request.m.flags, 0x8000);
    EXPECT_EQ(request.m.ciaddr, IPAddr{});
    EXPECT_EQ(request.m.opts[optRequested], addrBytes(ourIP));
    EXPECT_EQ(request.m.opts[optServer], addrBytes(serverIP));
    EXPECT_EQ(request.m.message.size(), 268u);

    // This server answers to the new address directly, before we have it.
    clock->Set(t0 + 1s);
    answer({.type = dhcpAck, .xid = request.m.xid, .yiaddr = ourIP, .options = fullAck}, ourIP);
    auto lease = result.get_future().get();
    ASSERT_TRUE(lease) << lease.error().Message();
    const Config want{Prefix{ourIP, 24}, gatewayIP, {{10, 0, 0, 53}, {10, 0, 0, 54}}};
    EXPECT_EQ(lease->Config, want);
    EXPECT_EQ(lease->Server, serverIP);
    EXPECT_EQ(at(lease->Renew), 3601);
    EXPECT_EQ(at(lease->Expires), 7201);
    EXPECT_EQ(stack->Config(), want);
}

TEST_F(DHCPClientTest, DiscoverBacksOffUntilTheTimeLimit) {
    acquire();
    EXPECT_FALSE(silentUntil(t0 + 24h));  // the client ends by itself
    auto sends = drain();
    EXPECT_EQ(times(sends), (std::vector<double>{0, 1, 3, 7, 15, 23}));
    for (const auto& s : sends) EXPECT_EQ(s.m.xid, sends[0].m.xid);
    auto r = result.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    EXPECT_EQ(clock->Now(), t0 + 30s);
    EXPECT_EQ(stack->Config(), Config{});
}

TEST_F(DHCPClientTest, AnswersNotForUsAreIgnored) {
    acquire();
    Sent discover = next();
    const uint32_t xid = discover.m.xid;
    const DHCPReply offer{.type = dhcpOffer, .xid = xid, .yiaddr = ourIP, .options = {{optServer, addrBytes(serverIP)}}};
    auto changed = [&](auto change) {
        DHCPReply r = offer;
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        DHCPReply reply;
    } cases[] = {
        {"another transaction", changed([](DHCPReply& r) { r.xid ^= 1; })},
        {"another client's hardware address", changed([](DHCPReply& r) { r.chaddr = otherMAC; })},
        {"no message type", changed([](DHCPReply& r) { r.type = 0; })},
        {"an acknowledgement while waiting for offers", changed([](DHCPReply& r) { r.type = dhcpAck; })},
        {"a refusal while waiting for offers", changed([](DHCPReply& r) { r.type = dhcpNak; })},
        {"an option cut off by the end of the message",
         changed([](DHCPReply& r) { r.end = false, r.raw = {optDNS, 8, 10, 0, 0, 53}; })},
    };
    EXPECT_EQ(at(waiting()), 1);
    for (const auto& c : cases) {
        answer(c.reply);
        // Back to waiting, and the window did not move.
        EXPECT_EQ(at(waiting()), 1) << c.name;
    }
    EXPECT_TRUE(drain().empty()) << "an ignored answer was taken for one";
    clock->Set(t0 + 1s);
    Sent again = next();
    EXPECT_EQ(again.m.type(), dhcpDiscover);
    EXPECT_EQ(again.at, 1);
    EXPECT_EQ(again.m.xid, xid);
    answer(offer);
    EXPECT_EQ(next().m.type(), dhcpRequest);
}

TEST_F(DHCPClientTest, RefusedRequest) {
    acquire();
    Sent discover = next();
    answer({.type = dhcpOffer, .xid = discover.m.xid, .yiaddr = ourIP});
    Sent request = next();
    // Without a server identifier in the offer the request carries an empty one.
    EXPECT_EQ(request.m.opts.count(optServer), 1u);
    EXPECT_EQ(request.m.opts[optServer], Bytes{});
    answer({.type = dhcpNak, .xid = request.m.xid});
    auto r = result.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNAK)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "inet: DHCP server refused the address");
    EXPECT_EQ(stack->Config(), Config{});
}

// A lying server: an offer that cannot work is not asked for, and a lease
// acknowledged that cannot work is declined; either way the client is left
// without an address, as after a refusal.
TEST_F(DHCPClientTest, AConfigurationThatCannotWorkIsRefused) {
    struct Case {
        const char* name;
        IPAddr offered;
        std::vector<DHCPOption> ack;  // none: the offer is refused
    } cases[] = {
        {"a loopback address offered", {127, 0, 0, 5}, {}},
        {"the subnet's broadcast offered", {10, 0, 0, 255}, {}},
        {"mask /0", ourIP, {{optSubnet, {0, 0, 0, 0}}, {optRouter, addrBytes(gatewayIP)}}},
        {"a gateway outside the subnet", ourIP, {{optSubnet, {255, 255, 255, 0}}, {optRouter, {10, 9, 9, 1}}}},
    };
    for (const auto& c : cases) {
        reset();
        acquire();
        Sent discover = next();
        answer({.type = dhcpOffer, .xid = discover.m.xid, .yiaddr = c.offered,
                .options = {{optServer, addrBytes(serverIP)}}});
        if (!c.ack.empty()) {
            Sent request = next();
            ASSERT_EQ(request.m.type(), dhcpRequest) << c.name;
            answer({.type = dhcpAck, .xid = request.m.xid, .yiaddr = c.offered, .options = c.ack});
            Sent decline = next();
            EXPECT_EQ(decline.m.type(), dhcpDecline) << c.name;
            EXPECT_EQ(decline.m.xid, request.m.xid) << c.name;
            EXPECT_EQ(decline.m.opts[optRequested], addrBytes(c.offered)) << c.name;
            EXPECT_EQ(decline.m.opts[optServer], addrBytes(serverIP)) << c.name;
        }
        auto r = result.get_future().get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().Is(ErrBadLease)) << c.name << ": " << r.error().Message();
        EXPECT_EQ(stack->Config(), Config{}) << c.name;
        EXPECT_TRUE(drain().empty()) << c.name << ": the offer was asked for";
    }
}

// A lease of 0 s is taken as the shortest lease: the client asks to renew
// it after 30 s, not at once and again and again.
TEST_F(DHCPClientTest, ALeaseOfNoTimeIsRenewedAfterTheShortestRenewal) {
    run();
    grant({{optLease, secondsBytes(0)}, {optServer, addrBytes(serverIP)}});
    Lease l = nextLease();
    EXPECT_EQ(at(l.Renew), at(clock->Now()) + 30);
    EXPECT_EQ(at(l.Expires), at(clock->Now()) + 60);
    EXPECT_EQ(waiting(), l.Renew);
    EXPECT_TRUE(drain().empty());
}

TEST_F(DHCPClientTest, AcquisitionThatCannotStart) {
    auto holder = stack->ListenUDP(dhcpClientPort);
    ASSERT_TRUE(holder);
    auto busy = stack->DHCP(30s);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Is(ErrPortInUse));
    (*holder)->Close();

    // A send error ends the exchange at once, and frees the port again.
    stack->SetPolicy(Policy{.Off = true});
    auto off = stack->DHCP(30s);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().Is(ErrDisabled)) << off.error().Message();
    EXPECT_TRUE(stack->ListenUDP(dhcpClientPort));
    EXPECT_EQ(clock->Now(), t0);
}

TEST_F(DHCPClientTest, RenewsWithTheGrantingServer) {
    struct Case {
        const char* name;
        std::optional<IPAddr> server;
    } cases[] = {{"server identifier given", serverIP}, {"no server identifier", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DHCPOption> ack = {{optLease, secondsBytes(600)}, {optRenewal, secondsBytes(300)}};
        if (c.server) ack.push_back({optServer, addrBytes(*c.server)});
        run();
        grant(ack);
        Lease first = nextLease();
        EXPECT_EQ(at(first.Renew), 300);
        serverIntroduces();
        EXPECT_EQ(at(waiting()), 300);
        clock->Set(t0 + 300s);

        Sent request = next();
        EXPECT_EQ(request.at, 300);
        EXPECT_EQ(request.m.type(), dhcpRequest);
        EXPECT_EQ(request.m.ciaddr, ourIP);
        EXPECT_EQ(request.m.flags, 0);
        EXPECT_EQ(request.m.src, ourIP);
        EXPECT_EQ(request.m.dst, c.server.value_or(broadcastIP));
        EXPECT_EQ(request.m.ethDst, c.server ? serverMAC : Broadcast);
        EXPECT_EQ(request.m.codes, (Bytes{optType, optParams, optHostname, optEnd}));
        EXPECT_EQ(request.m.message.size(), 256u);

        EXPECT_EQ(at(waiting()), 301);
        clock->Set(t0 + 300s + 500ms);
        ack.push_back({optDNS, {10, 0, 0, 99}});
        answer({.type = dhcpAck, .xid = request.m.xid, .yiaddr = ourIP, .options = ack}, ourIP);
        Lease second = nextLease();
        EXPECT_EQ(at(second.Renew), 600.5);
        EXPECT_EQ(at(second.Expires), 900.5);
        EXPECT_EQ(stack->Config().DNS, (std::vector<IPAddr>{{10, 0, 0, 99}}));
        EXPECT_EQ(at(waiting()), 600.5);

        reset();
    }
}

TEST_F(DHCPClientTest, UnansweredRenewalIsRetriedEveryHalfOfTheTimeLeft) {
    struct Case {
        const char* name;
        std::vector<DHCPOption> ack;
        double horizon;                // seconds the test lets pass
        std::vector<double> requests;  // the renewal requests
        bool lost;                     // the lease ran out within the horizon
    } cases[] = {
        // Renewal fails at 3630 with an hour left: retried after 60 seconds.
        {"long lease", {{optLease, secondsBytes(7200)}, {optServer, addrBytes(serverIP)}}, 3700, {3600, 3601, 3603, 3607, 3615, 3623, 3690, 3691, 3693, 3697}, false},
        // Renewal fails at 80 with 20 seconds left: retried after 10, and
        // that try takes what is left of the lease.
        {"short lease", {{optLease, secondsBytes(100)}, {optRenewal, secondsBytes(50)}, {optServer, addrBytes(serverIP)}}, 100, {50, 51, 53, 57, 65, 73, 90, 91, 93, 97}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        run();
        grant(c.ack);
        Lease lease = nextLease();
        serverIntroduces();
        silentUntil(t0 + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(c.horizon)));
        std::vector<double> requests;
        std::optional<Sent> afterwards;
        for (const auto& s : drain()) {
            if (s.m.type() == dhcpRequest && s.m.ciaddr == ourIP) {
                requests.push_back(s.at);
                EXPECT_EQ(s.m.dst, serverIP);
            } else if (!afterwards) {
                afterwards = s;
            }
        }
        EXPECT_EQ(requests, c.requests);
        if (!c.lost) {
            EXPECT_EQ(stack->Config(), lease.Config) << "the address went while the lease held";
            EXPECT_FALSE(afterwards);
            EXPECT_EQ(leases->Size(), 0u);
            continue;
        }
        // At the end of the lease the address goes, the service hears of
        // it, and a new acquisition starts at once.
        EXPECT_EQ(stack->Config(), Config{});
        EXPECT_EQ(nextLease(), Lease{});
        ASSERT_TRUE(afterwards);
        EXPECT_EQ(afterwards->m.type(), dhcpDiscover);
        EXPECT_EQ(afterwards->at, c.horizon);
    }
}

TEST_F(DHCPClientTest, RefusedRenewalDropsTheLeaseAtOnce) {
    run();
    grant(fullAck);
    nextLease();
    serverIntroduces();
    EXPECT_EQ(at(waiting()), 3600);
    clock->Set(t0 + 3600s);
    Sent request = next();
    answer({.type = dhcpNak, .xid = request.m.xid}, ourIP);
    EXPECT_EQ(nextLease(), Lease{});
    EXPECT_EQ(stack->Config(), Config{});
    Sent discover = next();
    EXPECT_EQ(discover.m.type(), dhcpDiscover);
    EXPECT_EQ(discover.at, 3600);
    EXPECT_NE(discover.m.xid, request.m.xid);
}

TEST_F(DHCPClientTest, WithoutAServerItPausesAndStartsOver) {
    run();
    auto w = silentUntil(t0 + 45s);
    ASSERT_TRUE(w);
    EXPECT_EQ(at(*w), 47);  // still acquiring: the next window ends at 47
    auto sends = drain();
    EXPECT_EQ(times(sends), (std::vector<double>{0, 1, 3, 7, 15, 23, 40, 41, 43}));
    for (const auto& s : sends) EXPECT_EQ(s.m.type(), dhcpDiscover);
    EXPECT_NE(sends[6].m.xid, sends[0].m.xid) << "a new acquisition is a new transaction";
    EXPECT_EQ(leases->Size(), 0u);
    EXPECT_EQ(stack->Config(), Config{});
}

TEST_F(DHCPClientTest, StopEndsTheLoopWhereverItWaits) {
    struct Case {
        const char* name;
        std::function<void()> bringThere;
        bool configured;
    } cases[] = {
        {"waiting for an offer", [this] { next(); }, false},
        {"pausing after a failed acquisition", [this] { silentUntil(t0 + 31s); }, false},
        {"waiting to renew",
         [this] {
             grant(fullAck);
             nextLease();
             EXPECT_EQ(at(waiting()), 3600);
         },
         true},
        {"renewing",
         [this] {
             grant(fullAck);
             nextLease();
             serverIntroduces();
             clock->Set(t0 + 3600s);
             EXPECT_EQ(next().m.ciaddr, ourIP);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        run();
        c.bringThere();
        platform::Time before = clock->Now();
        stop->Fire();
        EXPECT_TRUE(clock->WaitFinished()) << "the client did not stop";
        EXPECT_EQ(clock->Now(), before) << "stopping needed time to pass";
        EXPECT_EQ(stack->Config().Addr.has_value(), c.configured) << "stopping leaves the configuration as it is";
    }
}

}  // namespace
}  // namespace inet::testing
