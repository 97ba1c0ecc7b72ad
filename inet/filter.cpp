// The packet filter: per-direction rules with a default each, flows that let
// answers in, and blocked sites (by their learned addresses and by the names
// a connection's first bytes carry). Every check runs under the filter's
// own lock.
#include "inet/filter.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "inet/errors.h"
#include "inet/dhcp_message.h"
#include "inet/first_words.h"
#include "inet/flow_table.h"
#include "inet/icmp_message.h"
#include "inet/ip4_header.h"
#include "inet/tcp_segment.h"
#include "inet/tcp_table.h"
#include "inet/records/wire.h"

namespace inet {

const std::map<std::string, uint8_t, std::less<>> protoNames = {
    {"icmp", protoICMP},
    {"tcp", protoTCP},
    {"udp", protoUDP},
};

namespace {

bool isDeny(std::string_view action) { return action == actionDeny; }

// The filter's view of a packet; `outgoing` tells which echo message carries
// the flow's identifier.
Flow flowOf(IPAddr remote, uint8_t proto, std::span<const uint8_t> payload, bool outgoing) {
    Flow f{proto, remote, 0, 0};
    if ((proto == protoTCP || proto == protoUDP) && payload.size() >= 4) {
        f.Sport = Get16(payload.data());
        f.Dport = Get16(payload.data() + 2);
    } else if (proto == protoICMP && payload.size() >= 8) {
        if (outgoing && payload[0] == icmpEchoRequest) f.Sport = Get16(payload.data() + 4);
        if (!outgoing && payload[0] == icmpEchoReply) f.Dport = Get16(payload.data() + 4);
    }
    return f;
}

constexpr size_t tcpFlagsAt = 13;

// What an outgoing packet's flow is: one the system starts (answers to it
// may come in), an answer to what came in unasked (a SYN-ACK: its flow lets
// the handshake's end in, but must not take the place of the system's own
// flows), or nothing that is ever answered (ICMP errors, echo replies,
// resets), which records no flow.
enum class FlowKind { Own, answer, None };

FlowKind kindOf(uint8_t proto, std::span<const uint8_t> payload) {
    if (proto == protoICMP) return payload.size() >= 1 && payload[0] == icmpEchoRequest ? FlowKind::Own : FlowKind::None;
    if (proto == protoTCP && payload.size() > tcpFlagsAt) {
        const uint8_t flags = payload[tcpFlagsAt];
        if (flags & tcpRST) return FlowKind::None;
        if ((flags & tcpSYN) && (flags & tcpACK)) return FlowKind::answer;
    }
    return FlowKind::Own;
}

}  // namespace

RuleCheck RuleCheck::From(const Rule& r) {
    RuleCheck c;
    c.Direction = r.Dir == dirIn ? Dir::in : r.Dir == dirOut ? Dir::out : Dir::Neither;
    c.Deny = isDeny(r.Action);
    if (!r.Proto.empty()) {
        c.AnyProto = false;
        auto it = protoNames.find(r.Proto);
        if (it == protoNames.end()) {
            c.Never = true;
        } else {
            c.Proto = it->second;
        }
    }
    c.remote = r.Remote;
    c.First = r.Ports[0];
    c.Last = r.Ports[1];
    return c;
}

void Filter::SetPolicy(inet::Policy p) {
    for (auto& site : p.Sites) NormalizeSite(site);
    std::vector<RuleCheck> checks;
    checks.reserve(p.Rules.size());
    for (const Rule& r : p.Rules) checks.push_back(RuleCheck::From(r));
    std::lock_guard lock(mu_);
    policy_ = std::move(p);
    ruleChecks_ = std::move(checks);
    denyIn_ = isDeny(policy_.DefaultIn);
    denyOut_ = isDeny(policy_.DefaultOut);
    policyGeneration_++;
    siteAddrs_.clear();  // forgotten until the sites are learned again
    frameRules_.store(policy_.Off || !policy_.BlockMACs.empty(), std::memory_order_release);
    const bool refusesIn = denyIn_ || std::ranges::any_of(ruleChecks_, [](const RuleCheck& r) {
        return r.Direction == RuleCheck::Dir::in && r.Deny && !r.Never;
    });
    inboundRefusals_.store(refusesIn, std::memory_order_release);
}

Policy Filter::Policy() const {
    std::lock_guard lock(mu_);
    return policy_;
}

bool Filter::macBlocked(const HardwareAddr& a) const {
    for (const MACRule& rule : policy_.BlockMACs)
        if (rule.matches(a)) return true;
    return false;
}

bool Filter::DropsFrom(const HardwareAddr& src) const {
    if (!frameRules_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    return policy_.Off || macBlocked(src);
}

platform::Status Filter::FrameTo(const HardwareAddr& dst) const {
    if (!frameRules_.load(std::memory_order_acquire)) return platform::Ok();
    std::lock_guard lock(mu_);
    if (policy_.Off) return platform::Fail(ErrDisabled);
    if (dst != Broadcast && macBlocked(dst)) return platform::Fail(ErrBlocked);
    return platform::Ok();
}

bool Filter::Allowed(std::string_view dir, const Flow& f) const {
    std::lock_guard lock(mu_);
    return allowed(dir, f);
}

bool Filter::allowed(std::string_view dir, const Flow& f) const {
    const bool out = dir == dirOut;
    if (!out && dir != dirIn) return false;
    if (out && siteAddrs_.contains(f.remote)) return false;
    const auto want = out ? RuleCheck::Dir::out : RuleCheck::Dir::in;
    for (const RuleCheck& r : ruleChecks_) {
        if (r.Direction != want || r.Never) continue;
        if (!r.AnyProto && r.Proto != f.Proto) continue;
        if (r.remote && !r.remote->Contains(f.remote)) continue;
        if (r.First != 0 && (r.First > f.Dport || r.Last < f.Dport)) continue;
        return !r.Deny;
    }
    return !(out ? denyOut_ : denyIn_);
}

bool Filter::reply(const Flow& f) const {
    const FlowKey k{f.Proto, f.Dport, f.remote, f.Sport};
    const platform::Time now = now_();
    return flows_.Live(k, now) || answers_.Live(k, now);
}

bool Filter::egress(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload) {
    const Flow f = flowOf(dst, proto, payload, true);
    if (dst != broadcastIP && !allowed(dirOut, f)) return false;
    const FlowKey k{f.Proto, f.Sport, f.remote, f.Dport};
    switch (kindOf(proto, payload)) {
    case FlowKind::Own:
        flows_.Start(k, now_());
        break;
    case FlowKind::answer:
        answers_.Start(k, now_());
        break;
    case FlowKind::None:
        break;
    }
    return true;
}

platform::Status Filter::Egress(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload) {
    std::lock_guard lock(mu_);
    if (!egress(dst, proto, payload)) return platform::Fail(ErrBlocked);
    return platform::Ok();
}

platform::Status Filter::Outbound(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload) {
    std::lock_guard lock(mu_);
    const bool passed = egress(dst, proto, payload);
    if (policy_.Off) return platform::Fail(ErrDisabled);
    if (!passed) return platform::Fail(ErrBlocked);
    return platform::Ok();
}

bool Filter::Ingress(IPAddr src, std::optional<IPAddr> local, uint8_t proto, std::span<const uint8_t> payload) {
    if (!inboundRefusals_.load(std::memory_order_acquire)) return true;
    const Flow f = flowOf(src, proto, payload, false);
    std::lock_guard lock(mu_);
    if (reply(f)) return true;
    // Segments of an established connection (the listener's accepted ones
    // among them) pass; only a SYN opens anything new.
    if (proto == protoTCP && payload.size() > tcpFlagsAt && (payload[tcpFlagsAt] & tcpSYN) == 0 && local &&
        isConnection_(TCPKey{*local, f.Dport, src, f.Sport}))
        return true;
    // A DHCP server answers from its own address, often to the broadcast
    // one, what the client asked of every host: it passes from the server
    // port while the client's question is recent, and nothing else comes to
    // the client's port unasked.
    if (proto == protoUDP && f.Dport == dhcpClientPort && f.Sport == dhcpServerPort &&
        flows_.Live(FlowKey{protoUDP, dhcpClientPort, broadcastIP, dhcpServerPort}, now_()))
        return true;
    return allowed(dirIn, f);
}

bool Filter::SiteBlocked(std::string_view name) const {
    std::lock_guard lock(mu_);
    return siteBlocked(name);
}

bool Filter::siteBlocked(std::string_view name) const {
    if (name.ends_with('.')) name.remove_suffix(1);
    auto lower = [](unsigned char c) { return char(std::tolower(c)); };
    for (const std::string& site : policy_.Sites) {
        if (name.size() < site.size()) continue;
        const std::string_view tail = name.substr(name.size() - site.size());
        if (!std::ranges::equal(tail, site, {}, lower)) continue;
        if (name.size() == site.size() || name[name.size() - site.size() - 1] == '.') return true;
    }
    return false;
}

Filter::Sites Filter::BlockedSites() const {
    std::lock_guard lock(mu_);
    return Sites{policy_.Sites, policyGeneration_};
}

bool Filter::LearnSite(uint64_t generation, const std::string& site, std::span<const IPAddr> addrs) {
    std::lock_guard lock(mu_);
    // A policy installed meanwhile has its own sites: addresses of the old
    // ones must not refuse traffic under it.
    if (policyGeneration_ != generation) return false;
    for (IPAddr a : addrs) siteAddrs_.insert_or_assign(a, site);
    return true;
}

platform::Status Filter::CheckFirstWords(std::span<const uint8_t> bytes) const {
    std::string name = serverName(bytes);
    if (name.empty()) name = httpHost(bytes);
    if (name.empty()) return platform::Ok();
    if (SiteBlocked(name)) return platform::Fail(ErrBlocked);
    return platform::Ok();
}

size_t Filter::FlowCount() const {
    std::lock_guard lock(mu_);
    return flows_.Size() + answers_.Size();
}

}  // namespace inet
