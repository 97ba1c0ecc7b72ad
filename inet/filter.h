// The packet filter: applies the policy (records/policy.h) to every frame and
// packet, with the flows that let answers in and the addresses of blocked
// sites.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "inet/flow_table.h"
#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"
#include "inet/records/policy.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace inet {

// The filter's view of one packet: protocol, the other side's address, and
// the packet's source and destination ports (0 where the protocol has none).
struct Flow {
    uint8_t Proto = 0;
    IPAddr remote;
    uint16_t Sport = 0;
    uint16_t Dport = 0;
};

// A rule in the form the per-packet check reads: texts turned into numbers
// once, when the policy is installed.
struct RuleCheck {
    enum class Dir : uint8_t { in, out, Neither };
    Dir Direction = Dir::Neither;
    bool Deny = false;
    bool AnyProto = true;
    uint8_t Proto = 0;  // when not AnyProto; a name no protocol has matches nothing
    bool Never = false;
    std::optional<Prefix> remote;
    uint16_t First = 0, Last = 0;

    static RuleCheck From(const Rule& r);
};

// Protocol names the filter's rules use: "icmp" 1, "tcp" 6, "udp" 17.
extern const std::map<std::string, uint8_t, std::less<>> protoNames;

struct TCPKey;
// Whether a TCP connection with the key exists.
using ConnectionCheck = std::function<bool(const TCPKey&)>;

// The filter of one interface. Its lock `mu_` is held only for its own
// bookkeeping; while it is held the filter may ask TCP whether a connection
// exists (TCP's table lock is taken after this one), and no other lock of
// the stack is taken.
class Filter {
public:
    // `now` is the stack's clock, read for the ages of flows; `isConnection`
    // tells whether a segment belongs to a connection.
    Filter(const platform::NowFunc& now, ConnectionCheck isConnection)
        : now_(now), isConnection_(std::move(isConnection)) {}

    void SetPolicy(inet::Policy p);
    inet::Policy Policy() const;

    // Whether a frame from `src` is dropped: the interface is off or a block
    // rule covers the address.
    bool DropsFrom(const HardwareAddr& src) const;
    // Whether a frame may go to `dst`: ErrDisabled while the interface is
    // off, ErrBlocked when a block rule covers it (never for broadcast).
    platform::Status FrameTo(const HardwareAddr& dst) const;
    // The outbound check of an IPv4 packet: ErrBlocked when the rules
    // refuse it; otherwise its flow is recorded.
    platform::Status Egress(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload);
    // Egress, and then ErrDisabled while the interface is off (the flow is
    // recorded all the same).
    platform::Status Outbound(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload);
    // The inbound check of an IPv4 packet to `local` (the interface address,
    // or none).
    bool Ingress(IPAddr src, std::optional<IPAddr> local, uint8_t proto, std::span<const uint8_t> payload);
    // Whether the rules let a packet of the flow pass in direction `dir`
    // ("in" or "out").
    bool Allowed(std::string_view dir, const Flow& f) const;
    // Whether the name is a blocked site or below one.
    bool SiteBlocked(std::string_view name) const;
    // ErrBlocked when the first bytes written on a connection name a
    // blocked site.
    platform::Status CheckFirstWords(std::span<const uint8_t> bytes) const;

    // The blocked sites, and the policy they belong to.
    struct Sites {
        std::vector<std::string> Names;
        uint64_t Generation = 0;
    };
    Sites BlockedSites() const;
    // Remembers a site's addresses, unless another policy came since
    // `generation`: false then.
    bool LearnSite(uint64_t generation, const std::string& site, std::span<const IPAddr> addrs);

    size_t FlowCount() const;

private:
    // `mu_` held.
    bool macBlocked(const HardwareAddr& a) const;
    bool egress(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload);
    bool allowed(std::string_view dir, const Flow& f) const;
    bool reply(const Flow& f) const;
    bool siteBlocked(std::string_view name) const;

    const platform::NowFunc& now_;
    const ConnectionCheck isConnection_;

    // Whether the policy is off or blocks hardware addresses: without either
    // the per-frame checks need not take the lock.
    std::atomic<bool> frameRules_{false};
    // Whether a rule or the default refuses some inbound packet: without
    // one every packet passes, and the check need not take the lock or ask
    // TCP's table.
    std::atomic<bool> inboundRefusals_{false};

    mutable std::mutex mu_;
    inet::Policy policy_;
    // The policy's rules and defaults as the per-packet check reads them.
    std::vector<RuleCheck> ruleChecks_;
    bool denyIn_ = false, denyOut_ = false;
    uint64_t policyGeneration_ = 0;  // counts SetPolicy calls
    // The flows the system started, and apart from them those of answers
    // to packets that came unasked: a flood of such packets turns over only
    // its own part.
    FlowTable flows_;
    FlowTable answers_{answerFlows};
    std::unordered_map<IPAddr, std::string> siteAddrs_;
};

}  // namespace inet
