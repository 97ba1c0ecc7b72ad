#include "inet/dhcp.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "inet/errors.h"
#include "inet/records/wire.h"
#include "inet/udp.h"
#include "platform/random.h"
#include "platform/signal.h"

namespace inet {

namespace {

class RealDHCPClock final : public DHCPClock {
public:
    platform::Time Now() override { return platform::Now(); }
    int WaitUntil(std::span<const platform::Source> events, platform::Time until) override {
        return platform::WaitAny(events, platform::After(until - platform::Now()));
    }
};

// Stands in for the stop signal of an exchange that has none.
const platform::Signal neverFired;

constexpr uint8_t offerTypes[] = {dhcpOffer};
constexpr uint8_t answerTypes[] = {dhcpAck, dhcpNak};

// The first address of an option holding at least one.
std::optional<IPAddr> firstAddr(const std::vector<uint8_t>* v) {
    if (!v || v->size() < 4) return std::nullopt;
    return GetIP(v->data());
}

// A time option: exactly four bytes of seconds.
std::optional<platform::Duration> secondsOption(const std::vector<uint8_t>* v) {
    if (!v || v->size() != 4) return std::nullopt;
    return std::chrono::seconds(Get32(v->data()));
}

// The leading one bits of each of the mask's first four bytes, added up:
// a mask with holes is counted byte by byte rather than refused.
int prefixLength(const std::vector<uint8_t>& mask) {
    int bits = 0;
    for (size_t i = 0; i < 4; i++) bits += std::countl_one(mask[i]);
    return bits;
}

// Closes the endpoint on every way out of an acquisition or renewal.
struct CloseOnExit {
    std::shared_ptr<UDPConn> Conn;
    ~CloseOnExit() { (void)Conn->Close(); }
};

}  // namespace

std::shared_ptr<DHCPClock> SystemDHCPClock() {
    static const auto clock = std::make_shared<RealDHCPClock>();
    return clock;
}

DHCPClock& DHCPClient::time() {
    static const auto system = SystemDHCPClock();
    return clock_ ? *clock_ : *system;
}

Lease leaseFrom(const DHCPMessage& ack, platform::Time now) {
    Lease l;
    int bits = dhcpDefaultPrefix;
    if (auto mask = ack.Option(optSubnet); mask && mask->size() >= 4) bits = prefixLength(*mask);
    l.Config.Addr = Prefix{ack.yiaddr, bits};
    l.Config.Gateway = firstAddr(ack.Option(optRouter));
    // Name servers no host can be are left out; of the others the first few.
    if (auto dns = ack.Option(optDNS))
        for (size_t i = 0; i + 4 <= dns->size() && l.Config.DNS.size() < dhcpNameServers; i += 4)
            if (IPAddr a = GetIP(dns->data() + i); IsHostAddress(a)) l.Config.DNS.push_back(a);
    l.Server = firstAddr(ack.Option(optServer));
    const platform::Duration given = secondsOption(ack.Option(optLease)).value_or(dhcpDefaultLease);
    const platform::Duration lease = std::max(given, dhcpShortestLease);
    const platform::Duration renewal =
        std::max(secondsOption(ack.Option(optRenewal)).value_or(given / 2), dhcpShortestRenewal);
    l.Renew = now + renewal;
    l.Expires = now + lease;
    return l;
}

platform::Status CheckLease(const Lease& l) {
    const auto refuse = [](const std::string& why) {
        return platform::Fail(ErrBadLease.WrapAs(fmt::format("{}: {}", ErrBadLease.Message(), why)));
    };
    if (!l.Config.Addr) return refuse("no address");
    const Prefix own = *l.Config.Addr;
    if (own.Bits < 8) return refuse(fmt::format("mask /{}", own.Bits));
    const auto subnetOwn = [&](IPAddr a) {
        if (own.Bits > 30) return false;  // /31 and /32: every address is a host's
        return a == subnetBroadcast(own) || a == IPAddr::FromUint32(own.Addr.Uint32() & own.Mask());
    };
    if (!IsHostAddress(own.Addr) || subnetOwn(own.Addr)) return refuse(fmt::format("address {}", own));
    if (const auto g = l.Config.Gateway) {
        if (!own.Contains(*g) || *g == own.Addr || subnetOwn(*g) || !IsHostAddress(*g))
            return refuse(fmt::format("gateway {} for {}", *g, own));
    }
    return platform::Ok();
}

std::vector<uint8_t> DHCPClient::packet(uint8_t type, uint32_t xid, std::optional<IPAddr> client,
                                        std::span<const DHCPOption> extra) const {
    return BuildDHCPMessage(iface_.MAC(), type, xid, client, extra);
}

platform::Result<DHCPMessage> DHCPClient::exchange(UDPConn& c, std::span<const uint8_t> msg, uint32_t xid, IPAddr dst,
                                               IPAddr src, platform::Duration limit, std::span<const uint8_t> accept,
                                               const platform::Signal* stop) {
    DHCPClock& clock = time();
    const platform::Time deadline = clock.Now() + limit;
    platform::Duration wait = dhcpFirstWait;
    const platform::Source events[] = {c.in_, c.closed_, stop ? *stop : neverFired};
    while (clock.Now() < deadline) {
        TRY(c.writeFrom(src, msg, {dst, dhcpServerPort}));
        platform::Time now = clock.Now();
        platform::Time windowEnd = now + std::min(wait, platform::Duration(deadline - now));
        for (;;) {
            int which = clock.WaitUntil(events, windowEnd);
            if (which == platform::waitTimedOut) break;
            if (which != 0) return platform::Fail(ErrClosed);  // endpoint closed, or the client stopped
            auto d = c.in_.TryPop();
            if (!d) continue;
            // Other clients' answers, other transactions and stray types are
            // ignored without ending the window.
            auto answer = parseDHCP(d->Payload, iface_.MAC());
            if (answer && answer->xid == xid && std::ranges::find(accept, answer->typ) != accept.end())
                return std::move(*answer);
        }
        wait = std::min(2 * wait, dhcpLongestWait);
    }
    return platform::Fail(ErrTimeout);
}

platform::Result<Lease> DHCPClient::Acquire(platform::Duration limit, const platform::Signal* stop) {
    CloseOnExit endpoint{TRY(udp_.Listen(dhcpClientPort))};
    DHCPClock& clock = time();
    const platform::Time deadline = clock.Now() + limit;
    const uint32_t xid = platform::RandomU32();  // one transaction: the offer and the request

    auto discover = packet(dhcpDiscover, xid, std::nullopt, {});
    DHCPMessage offer = TRY(
        exchange(*endpoint.Conn, discover, xid, broadcastIP, IPAddr{}, deadline - clock.Now(), offerTypes, stop));
    // An offer that cannot work is not asked for.
    TRY(CheckLease(leaseFrom(offer, clock.Now())));

    auto offered = offer.yiaddr.Bytes();
    const std::vector<uint8_t>* server = offer.Option(optServer);
    const DHCPOption extra[] = {
        {optRequested, std::vector<uint8_t>(offered.begin(), offered.end())},
        {optServer, server ? *server : std::vector<uint8_t>{}},
    };
    auto request = packet(dhcpRequest, xid, std::nullopt, extra);
    DHCPMessage answer = TRY(
        exchange(*endpoint.Conn, request, xid, broadcastIP, IPAddr{}, deadline - clock.Now(), answerTypes, stop));
    if (answer.typ == dhcpNak) return platform::Fail(ErrNAK);
    Lease l = leaseFrom(answer, clock.Now());
    if (auto usable = CheckLease(l); !usable) {
        // Told once, unanswered: the server may give the address to
        // someone else, and the client starts over as after a refusal.
        auto decline = packet(dhcpDecline, xid, std::nullopt, extra);
        (void)endpoint.Conn->writeFrom(IPAddr{}, decline, {broadcastIP, dhcpServerPort});
        return platform::Fail(usable.error());
    }
    iface_.SetConfig(l.Config);
    return l;
}

platform::Result<Lease> DHCPClient::Renew(const Lease& l, platform::Duration limit, const platform::Signal* stop) {
    CloseOnExit endpoint{TRY(udp_.Listen(dhcpClientPort))};
    const uint32_t xid = platform::RandomU32();
    // Always the granting server: there is no rebinding to any other.
    IPAddr dst = l.Server.value_or(broadcastIP);
    IPAddr addr = l.Config.Addr ? l.Config.Addr->Addr : IPAddr{};

    auto request = packet(dhcpRequest, xid, addr, {});
    DHCPMessage answer = TRY(exchange(*endpoint.Conn, request, xid, dst, addr, limit, answerTypes, stop));
    if (answer.typ == dhcpNak) return platform::Fail(ErrNAK);
    Lease renewed = leaseFrom(answer, time().Now());
    TRY(CheckLease(renewed));
    iface_.SetConfig(renewed.Config);
    return renewed;
}

void DHCPClient::Run(const platform::Signal& stop, const LeaseFunc& onLease) {
    DHCPClock& clock = time();
    const platform::Source stopped[] = {stop};
    // Waits until `until`; true when the stop signal fired first.
    auto stopsBefore = [&](platform::Time until) { return clock.WaitUntil(stopped, until) == 0; };

    while (!stop.Fired()) {
        auto acquired = Acquire(dhcpAcquireLimit, &stop);
        if (!acquired) {
            if (stopsBefore(clock.Now() + dhcpPause)) return;
            continue;
        }
        Lease l = std::move(*acquired);
        onLease(l);
        for (;;) {
            // A renewal time past the expiry (a server's mistake) must not
            // keep the address beyond its lease.
            if (stopsBefore(std::min(l.Renew, l.Expires))) return;
            platform::Duration left = l.Expires - clock.Now();
            auto renewed = Renew(l, std::min(left, dhcpRenewLimit), &stop);
            if (renewed) {
                l = std::move(*renewed);
                onLease(l);
                continue;
            }
            if (stop.Fired()) return;
            left = l.Expires - clock.Now();
            if (left <= platform::Duration::zero() || renewed.error().Is(ErrNAK) || renewed.error().Is(ErrBadLease))
                break;
            // Keep the address and ask again, more often as the end nears.
            l.Renew = clock.Now() + std::min(left / 2, dhcpRetryLimit);
        }
        // The lease is lost: no address until a new one is acquired, at once.
        iface_.SetConfig(inet::Config{});
        onLease(Lease{});
    }
}

}  // namespace inet
