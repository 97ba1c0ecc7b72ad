// The packet filter: the installed policy and the hooks IPv4 calls for every
// packet. The hooks stand at their final places; their rule checks (flows,
// per-direction rules, blocked sites) come with the filter's rules.
#include <algorithm>
#include <cctype>

#include "inet/inet.h"

namespace inet {

namespace {

// Site names are kept without a trailing dot and in lower case.
void normalizeSite(std::string& name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
}

}  // namespace

void Stack::SetPolicy(inet::Policy p) {
    for (auto& site : p.Sites) normalizeSite(site);
    std::lock_guard lock(mu);
    policy = std::move(p);
    if (policy.Off) cfg = inet::Config{};
    siteAddrs.clear();  // forgotten until the sites are learned again
}

Policy Stack::Policy() const {
    std::lock_guard lock(mu);
    return policy;
}

platform::Status Stack::egress(IPAddr, uint8_t, std::span<const uint8_t>) {
    // With no rules every outgoing packet passes.
    return platform::Ok();
}

bool Stack::ingress(IPAddr, uint8_t, std::span<const uint8_t>) {
    // With no rules every incoming packet passes.
    return true;
}

bool Stack::allowed(std::string_view, const flow&) const {
    // With no rules every packet passes.
    return true;
}

platform::Status Stack::CheckFirstWords(std::span<const uint8_t>) {
    // With no sites to block every connection may speak.
    return platform::Ok();
}

}  // namespace inet
