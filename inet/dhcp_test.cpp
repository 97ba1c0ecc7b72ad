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
        explicit RecordingDevice(ManualDHCPClock& c) : Clock(c) {}
        HardwareAddr MAC() const override { return ourMAC; }
        int MTU() const override { return 1500; }
        platform::Status Send(std::vector<uint8_t> frame) override {
            if (Failing.load()) return platform::Fail(ErrUnreachable);
            Sent.TryPush({Clock.Now(), std::move(frame)});
            return platform::Ok();
        }
        struct Record {
            platform::Time At;
            Bytes Frame;
        };
        ManualDHCPClock& Clock;
        platform::Queue<Record> Sent{1 << 16};
        std::atomic<bool> Failing{false};
    };

    // One message of the client's, with its time in seconds from the start.
    struct Sent {
        double At = -1;
        SentDHCP M;
    };

    DHCPClientTest() { reset(); }
    ~DHCPClientTest() override { finish(); }

    // A fresh clock, device, stack and client, for each case of a table.
    void reset() {
        finish();
        clock_ = std::make_shared<ManualDHCPClock>(t0_);
        device_ = std::make_shared<RecordingDevice>(*clock_);
        stack_ = Stack::New(device_);
        stack_->SetDHCPClock(clock_);
        stack_->SetSpawner([](std::function<void()> task) { task(); });
        stop_ = std::make_unique<platform::Signal>();
        result_ = {};
        leases_ = std::make_unique<platform::Queue<Lease>>(64);
    }
    // Stops the client and waits for its task to end: a lone acquisition,
    // which has no stop signal, ends once its time has run out.
    void finish() {
        if (stop_) stop_->Fire();
        if (clock_) clock_->Set(t0_ + std::chrono::hours(24 * 365 * 10));
        client_.Join();
    }

    double at(platform::Time t) const { return std::chrono::duration<double>(t - t0_).count(); }

    // One acquisition, on a task of its own.
    void acquire(platform::Duration limit = dhcpAcquireLimit) {
        client_ = platform::Task([this, limit] {
            auto r = stack_->DHCP(limit);
            result_.set_value(r);
            clock_->Finish();
        });
    }
    // The client loop, on a task of its own, until the test ends.
    void run() {
        client_ = platform::Task([this] {
            stack_->RunDHCP(*stop_, [this](const Lease& l) { leases_->TryPush(l); });
            clock_->Finish();
        });
    }

    // The client's next DHCP message (other frames are skipped).
    Sent next() {
        for (;;) {
            auto r = device_->Sent.PopFor(10s);
            if (!r) {
                ADD_FAILURE() << "the client sent no DHCP message";
                return {};
            }
            if (auto m = ReadSent(r->Frame); m && m->DstPort == dhcpServerPort) return {at(r->At), *m};
        }
    }
    // The DHCP messages sent and not yet taken.
    std::vector<Sent> drain() {
        std::vector<Sent> out;
        while (auto r = device_->Sent.TryPop())
            if (auto m = ReadSent(r->Frame); m && m->DstPort == dhcpServerPort) out.push_back({at(r->At), *m});
        return out;
    }
    static std::vector<double> times(const std::vector<Sent>& s) {
        std::vector<double> out;
        for (const auto& x : s) out.push_back(x.At);
        return out;
    }

    // The server's answer, by broadcast or to `dst` directly.
    void answer(DHCPReply r, IPAddr dst = broadcastIP) {
        if (r.Chaddr.IsZero()) r.Chaddr = ourMAC;
        Bytes frame = Ethernet(dst == broadcastIP ? Broadcast : ourMAC, serverMAC, 0x0800,
                               IPv4({.Src = serverIP, .Dst = dst, .Proto = 17},
                                    udp(serverIP, dst, dhcpServerPort, dhcpClientPort, DHCPReplyBytes(r))));
        stack_->Input(SharedBytes::Own(frame));
    }

    // The time the client waits for next (it must wait).
    platform::Time waiting() {
        auto w = clock_->NextWait();
        EXPECT_TRUE(w) << "the client is not waiting";
        return w.value_or(t0_);
    }
    // Lets the client's time run with nobody answering until it waits for a
    // time past `end` (or ends); returns the time it waits for then.
    std::optional<platform::Time> silentUntil(platform::Time end) {
        for (;;) {
            auto w = clock_->NextWait();
            if (!w || *w > end) return w;
            clock_->Set(*w);
        }
    }

    // Plays the server through one acquisition at the present time, each
    // answer once the client waits for it.
    void grant(std::vector<DHCPOption> options) {
        Sent discover = next();
        ASSERT_EQ(discover.M.Type(), dhcpDiscover);
        waiting();
        answer({.Type = dhcpOffer, .xid = discover.M.xid, .yiaddr = ourIP, .Options = {{optServer, AddrBytes(serverIP)}}});
        Sent request = next();
        ASSERT_EQ(request.M.Type(), dhcpRequest);
        waiting();
        answer({.Type = dhcpAck, .xid = request.M.xid, .yiaddr = ourIP, .Options = std::move(options)});
    }
    Lease nextLease() {
        auto l = leases_->PopFor(10s);
        EXPECT_TRUE(l) << "no lease was reported";
        return l.value_or(Lease{});
    }
    // Makes the stack know the server's hardware address: the server asks for ours.
    void serverIntroduces() {
        stack_->Input(SharedBytes::Own(
            Ethernet(Broadcast, serverMAC, 0x0806, ARPPacket(1, serverMAC, serverIP, HardwareAddr{}, ourIP))));
    }

    const platform::Time t0_ = platform::Time(std::chrono::hours(24 * 365 * 50));
    std::shared_ptr<ManualDHCPClock> clock_;
    std::shared_ptr<RecordingDevice> device_;
    std::shared_ptr<Stack> stack_;
    std::unique_ptr<platform::Signal> stop_;
    std::promise<platform::Result<Lease>> result_;
    std::unique_ptr<platform::Queue<Lease>> leases_;
    platform::Task client_;
};

const std::vector<DHCPOption> fullAck = {
    {optSubnet, {255, 255, 255, 0}},
    {optRouter, AddrBytes(gatewayIP)},
    {optDNS, {10, 0, 0, 53, 10, 0, 0, 54}},
    {optLease, SecondsBytes(7200)},
    {optServer, AddrBytes(serverIP)},
};

TEST_F(DHCPClientTest, AcquiresALease) {
    acquire();
    Sent discover = next();
    EXPECT_EQ(discover.At, 0);
    EXPECT_EQ(discover.M.EthDst, Broadcast);
    EXPECT_EQ(discover.M.Src, IPAddr{});
    EXPECT_EQ(discover.M.Dst, broadcastIP);
    EXPECT_EQ(discover.M.SrcPort, dhcpClientPort);
    EXPECT_EQ(discover.M.Type(), dhcpDiscover);
    EXPECT_EQ(discover.M.flags, 0x8000);
    EXPECT_EQ(discover.M.Chaddr, ourMAC);
    EXPECT_EQ(discover.M.Message.size(), 256u);

    clock_->Set(t0_ + 500ms);
    answer({.Type = dhcpOffer, .xid = discover.M.xid, .yiaddr = ourIP, .Options = {{optServer, AddrBytes(serverIP)}}});
    Sent request = next();
    EXPECT_EQ(request.At, 0.5);
    EXPECT_EQ(request.M.Type(), dhcpRequest);
    EXPECT_EQ(request.M.xid, discover.M.xid);  // one transaction
    EXPECT_EQ(request.M.Src, IPAddr{});
    EXPECT_EQ(request.M.Dst, broadcastIP);
    EXPECT_EQ(request.M.flags, 0x8000);
    EXPECT_EQ(request.M.Ciaddr, IPAddr{});
    EXPECT_EQ(request.M.opts[optRequested], AddrBytes(ourIP));
    EXPECT_EQ(request.M.opts[optServer], AddrBytes(serverIP));
    EXPECT_EQ(request.M.Message.size(), 268u);

    // This server answers to the new address directly, before we have it.
    clock_->Set(t0_ + 1s);
    answer({.Type = dhcpAck, .xid = request.M.xid, .yiaddr = ourIP, .Options = fullAck}, ourIP);
    auto lease = result_.get_future().get();
    ASSERT_TRUE(lease) << lease.error().Message();
    const Config want{Prefix{ourIP, 24}, gatewayIP, {{10, 0, 0, 53}, {10, 0, 0, 54}}};
    EXPECT_EQ(lease->Config, want);
    EXPECT_EQ(lease->Server, serverIP);
    EXPECT_EQ(at(lease->Renew), 3601);
    EXPECT_EQ(at(lease->Expires), 7201);
    EXPECT_EQ(stack_->Config(), want);
}

TEST_F(DHCPClientTest, DiscoverBacksOffUntilTheTimeLimit) {
    acquire();
    EXPECT_FALSE(silentUntil(t0_ + 24h));  // the client ends by itself
    auto sends = drain();
    EXPECT_EQ(times(sends), (std::vector<double>{0, 1, 3, 7, 15, 23}));
    for (const auto& s : sends) EXPECT_EQ(s.M.xid, sends[0].M.xid);
    auto r = result_.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    EXPECT_EQ(clock_->Now(), t0_ + 30s);
    EXPECT_EQ(stack_->Config(), Config{});
}

TEST_F(DHCPClientTest, AnswersNotForUsAreIgnored) {
    acquire();
    Sent discover = next();
    const uint32_t xid = discover.M.xid;
    const DHCPReply offer{.Type = dhcpOffer, .xid = xid, .yiaddr = ourIP, .Options = {{optServer, AddrBytes(serverIP)}}};
    auto changed = [&](auto change) {
        DHCPReply r = offer;
        change(r);
        return r;
    };
    struct Case {
        const char* Name;
        DHCPReply Reply;
    } cases[] = {
        {"another transaction", changed([](DHCPReply& r) { r.xid ^= 1; })},
        {"another client's hardware address", changed([](DHCPReply& r) { r.Chaddr = otherMAC; })},
        {"no message type", changed([](DHCPReply& r) { r.Type = 0; })},
        {"an acknowledgement while waiting for offers", changed([](DHCPReply& r) { r.Type = dhcpAck; })},
        {"a refusal while waiting for offers", changed([](DHCPReply& r) { r.Type = dhcpNak; })},
        {"an option cut off by the end of the message",
         changed([](DHCPReply& r) { r.End = false, r.Raw = {optDNS, 8, 10, 0, 0, 53}; })},
    };
    EXPECT_EQ(at(waiting()), 1);
    for (const auto& c : cases) {
        answer(c.Reply);
        // Back to waiting, and the window did not move.
        EXPECT_EQ(at(waiting()), 1) << c.Name;
    }
    EXPECT_TRUE(drain().empty()) << "an ignored answer was taken for one";
    clock_->Set(t0_ + 1s);
    Sent again = next();
    EXPECT_EQ(again.M.Type(), dhcpDiscover);
    EXPECT_EQ(again.At, 1);
    EXPECT_EQ(again.M.xid, xid);
    answer(offer);
    EXPECT_EQ(next().M.Type(), dhcpRequest);
}

TEST_F(DHCPClientTest, RefusedRequest) {
    acquire();
    Sent discover = next();
    answer({.Type = dhcpOffer, .xid = discover.M.xid, .yiaddr = ourIP});
    Sent request = next();
    // Without a server identifier in the offer the request carries an empty one.
    EXPECT_EQ(request.M.opts.count(optServer), 1u);
    EXPECT_EQ(request.M.opts[optServer], Bytes{});
    answer({.Type = dhcpNak, .xid = request.M.xid});
    auto r = result_.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNAK)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "inet: DHCP server refused the address");
    EXPECT_EQ(stack_->Config(), Config{});
}

// A lying server: an offer that cannot work is not asked for, and a lease
// acknowledged that cannot work is declined; either way the client is left
// without an address, as after a refusal.
TEST_F(DHCPClientTest, AConfigurationThatCannotWorkIsRefused) {
    struct Case {
        const char* Name;
        IPAddr Offered;
        std::vector<DHCPOption> ack;  // none: the offer is refused
    } cases[] = {
        {"a loopback address offered", {127, 0, 0, 5}, {}},
        {"the subnet's broadcast offered", {10, 0, 0, 255}, {}},
        {"mask /0", ourIP, {{optSubnet, {0, 0, 0, 0}}, {optRouter, AddrBytes(gatewayIP)}}},
        {"a gateway outside the subnet", ourIP, {{optSubnet, {255, 255, 255, 0}}, {optRouter, {10, 9, 9, 1}}}},
    };
    for (const auto& c : cases) {
        reset();
        acquire();
        Sent discover = next();
        answer({.Type = dhcpOffer, .xid = discover.M.xid, .yiaddr = c.Offered,
                .Options = {{optServer, AddrBytes(serverIP)}}});
        if (!c.ack.empty()) {
            Sent request = next();
            ASSERT_EQ(request.M.Type(), dhcpRequest) << c.Name;
            answer({.Type = dhcpAck, .xid = request.M.xid, .yiaddr = c.Offered, .Options = c.ack});
            Sent decline = next();
            EXPECT_EQ(decline.M.Type(), dhcpDecline) << c.Name;
            EXPECT_EQ(decline.M.xid, request.M.xid) << c.Name;
            EXPECT_EQ(decline.M.opts[optRequested], AddrBytes(c.Offered)) << c.Name;
            EXPECT_EQ(decline.M.opts[optServer], AddrBytes(serverIP)) << c.Name;
        }
        auto r = result_.get_future().get();
        ASSERT_FALSE(r) << c.Name;
        EXPECT_TRUE(r.error().Is(ErrBadLease)) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(stack_->Config(), Config{}) << c.Name;
        EXPECT_TRUE(drain().empty()) << c.Name << ": the offer was asked for";
    }
}

// A lease of 0 s is taken as the shortest lease: the client asks to renew
// it after 30 s, not at once and again and again.
TEST_F(DHCPClientTest, ALeaseOfNoTimeIsRenewedAfterTheShortestRenewal) {
    run();
    grant({{optLease, SecondsBytes(0)}, {optServer, AddrBytes(serverIP)}});
    Lease l = nextLease();
    EXPECT_EQ(at(l.Renew), at(clock_->Now()) + 30);
    EXPECT_EQ(at(l.Expires), at(clock_->Now()) + 60);
    EXPECT_EQ(waiting(), l.Renew);
    EXPECT_TRUE(drain().empty());
}

TEST_F(DHCPClientTest, AcquisitionThatCannotStart) {
    auto holder = stack_->ListenUDP(dhcpClientPort);
    ASSERT_TRUE(holder);
    auto busy = stack_->DHCP(30s);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Is(ErrPortInUse));
    (*holder)->Close();

    // A send error ends the exchange at once, and frees the port again.
    stack_->SetPolicy(Policy{.Off = true});
    auto off = stack_->DHCP(30s);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().Is(ErrDisabled)) << off.error().Message();
    EXPECT_TRUE(stack_->ListenUDP(dhcpClientPort));
    EXPECT_EQ(clock_->Now(), t0_);
}

TEST_F(DHCPClientTest, RenewsWithTheGrantingServer) {
    struct Case {
        const char* Name;
        std::optional<IPAddr> Server;
    } cases[] = {{"server identifier given", serverIP}, {"no server identifier", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<DHCPOption> ack = {{optLease, SecondsBytes(600)}, {optRenewal, SecondsBytes(300)}};
        if (c.Server) ack.push_back({optServer, AddrBytes(*c.Server)});
        run();
        grant(ack);
        Lease first = nextLease();
        EXPECT_EQ(at(first.Renew), 300);
        serverIntroduces();
        EXPECT_EQ(at(waiting()), 300);
        clock_->Set(t0_ + 300s);

        Sent request = next();
        EXPECT_EQ(request.At, 300);
        EXPECT_EQ(request.M.Type(), dhcpRequest);
        EXPECT_EQ(request.M.Ciaddr, ourIP);
        EXPECT_EQ(request.M.flags, 0);
        EXPECT_EQ(request.M.Src, ourIP);
        EXPECT_EQ(request.M.Dst, c.Server.value_or(broadcastIP));
        EXPECT_EQ(request.M.EthDst, c.Server ? serverMAC : Broadcast);
        EXPECT_EQ(request.M.Codes, (Bytes{optType, optParams, optHostname, optEnd}));
        EXPECT_EQ(request.M.Message.size(), 256u);

        EXPECT_EQ(at(waiting()), 301);
        clock_->Set(t0_ + 300s + 500ms);
        ack.push_back({optDNS, {10, 0, 0, 99}});
        answer({.Type = dhcpAck, .xid = request.M.xid, .yiaddr = ourIP, .Options = ack}, ourIP);
        Lease second = nextLease();
        EXPECT_EQ(at(second.Renew), 600.5);
        EXPECT_EQ(at(second.Expires), 900.5);
        EXPECT_EQ(stack_->Config().DNS, (std::vector<IPAddr>{{10, 0, 0, 99}}));
        EXPECT_EQ(at(waiting()), 600.5);

        reset();
    }
}

TEST_F(DHCPClientTest, UnansweredRenewalIsRetriedEveryHalfOfTheTimeLeft) {
    struct Case {
        const char* Name;
        std::vector<DHCPOption> ack;
        double Horizon;                // seconds the test lets pass
        std::vector<double> Requests;  // the renewal requests
        bool Lost;                     // the lease ran out within the horizon
    } cases[] = {
        // Renewal fails at 3630 with an hour left: retried after 60 seconds.
        {"long lease", {{optLease, SecondsBytes(7200)}, {optServer, AddrBytes(serverIP)}}, 3700, {3600, 3601, 3603, 3607, 3615, 3623, 3690, 3691, 3693, 3697}, false},
        // Renewal fails at 80 with 20 seconds left: retried after 10, and
        // that try takes what is left of the lease.
        {"short lease", {{optLease, SecondsBytes(100)}, {optRenewal, SecondsBytes(50)}, {optServer, AddrBytes(serverIP)}}, 100, {50, 51, 53, 57, 65, 73, 90, 91, 93, 97}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        reset();
        run();
        grant(c.ack);
        Lease lease = nextLease();
        serverIntroduces();
        silentUntil(t0_ + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(c.Horizon)));
        std::vector<double> requests;
        std::optional<Sent> afterwards;
        for (const auto& s : drain()) {
            if (s.M.Type() == dhcpRequest && s.M.Ciaddr == ourIP) {
                requests.push_back(s.At);
                EXPECT_EQ(s.M.Dst, serverIP);
            } else if (!afterwards) {
                afterwards = s;
            }
        }
        EXPECT_EQ(requests, c.Requests);
        if (!c.Lost) {
            EXPECT_EQ(stack_->Config(), lease.Config) << "the address went while the lease held";
            EXPECT_FALSE(afterwards);
            EXPECT_EQ(leases_->Size(), 0u);
            continue;
        }
        // At the end of the lease the address goes, the service hears of
        // it, and a new acquisition starts at once.
        EXPECT_EQ(stack_->Config(), Config{});
        EXPECT_EQ(nextLease(), Lease{});
        ASSERT_TRUE(afterwards);
        EXPECT_EQ(afterwards->M.Type(), dhcpDiscover);
        EXPECT_EQ(afterwards->At, c.Horizon);
    }
}

TEST_F(DHCPClientTest, RefusedRenewalDropsTheLeaseAtOnce) {
    run();
    grant(fullAck);
    nextLease();
    serverIntroduces();
    EXPECT_EQ(at(waiting()), 3600);
    clock_->Set(t0_ + 3600s);
    Sent request = next();
    answer({.Type = dhcpNak, .xid = request.M.xid}, ourIP);
    EXPECT_EQ(nextLease(), Lease{});
    EXPECT_EQ(stack_->Config(), Config{});
    Sent discover = next();
    EXPECT_EQ(discover.M.Type(), dhcpDiscover);
    EXPECT_EQ(discover.At, 3600);
    EXPECT_NE(discover.M.xid, request.M.xid);
}

TEST_F(DHCPClientTest, WithoutAServerItPausesAndStartsOver) {
    run();
    auto w = silentUntil(t0_ + 45s);
    ASSERT_TRUE(w);
    EXPECT_EQ(at(*w), 47);  // still acquiring: the next window ends at 47
    auto sends = drain();
    EXPECT_EQ(times(sends), (std::vector<double>{0, 1, 3, 7, 15, 23, 40, 41, 43}));
    for (const auto& s : sends) EXPECT_EQ(s.M.Type(), dhcpDiscover);
    EXPECT_NE(sends[6].M.xid, sends[0].M.xid) << "a new acquisition is a new transaction";
    EXPECT_EQ(leases_->Size(), 0u);
    EXPECT_EQ(stack_->Config(), Config{});
}

TEST_F(DHCPClientTest, StopEndsTheLoopWhereverItWaits) {
    struct Case {
        const char* Name;
        std::function<void()> BringThere;
        bool Configured;
    } cases[] = {
        {"waiting for an offer", [this] { next(); }, false},
        {"pausing after a failed acquisition", [this] { silentUntil(t0_ + 31s); }, false},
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
             clock_->Set(t0_ + 3600s);
             EXPECT_EQ(next().M.Ciaddr, ourIP);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        reset();
        run();
        c.BringThere();
        platform::Time before = clock_->Now();
        stop_->Fire();
        EXPECT_TRUE(clock_->WaitFinished()) << "the client did not stop";
        EXPECT_EQ(clock_->Now(), before) << "stopping needed time to pass";
        EXPECT_EQ(stack_->Config().Addr.has_value(), c.Configured) << "stopping leaves the configuration as it is";
    }
}

}  // namespace
}  // namespace inet::testing
