// The JSON form of the filter policy, as the network service's settings
// carry it: hardware addresses as lists of six numbers, prefixes as
// "10.0.0.0/8" text, ports as [first, last], empty fields left out.
#pragma once

#include "inet/records/policy.h"
#include "platform/json.h"

namespace platform::json {

// Maps the policy records to and from JSON. Types with a form of their own (hardware addresses,
// prefixes, port ranges) get a Codec that writes and reads the value directly, while the structs
// get a Fields list that pairs each JSON name with a member. A Policy is thus handled field by
// field, down through its rules to these codecs.
template <>
struct Codec<inet::HardwareAddr> {
    static void Write(Writer& w, const inet::HardwareAddr& a) { json::Write(w, a.Bytes); }
    static void Read(Node n, inet::HardwareAddr& a) { json::Read(n, a.Bytes); }
};

template <>
struct Codec<inet::Prefix> {
    static void Write(Writer& w, const inet::Prefix& p) { w.String(p.String()); }
    static void Read(Node n, inet::Prefix& p) {
        std::string_view text;
        if (!n.GetString(text)) return;
        // Parsed into a separate result first, so text that is no prefix fails the node and leaves
        // p as it was.
        auto parsed = inet::Prefix::Parse(text);
        if (!parsed) return n.Fail(ErrValue, "not an IPv4 prefix");
        p = *parsed;
    }
};

template <>
struct Codec<inet::PortRange> {
    static void Write(Writer& w, const inet::PortRange& r) {
        // The cast to the base array selects the array's JSON form instead of this codec again.
        json::Write(w, static_cast<const std::array<uint16_t, 2>&>(r));
    }
    static void Read(Node n, inet::PortRange& r) { json::Read(n, static_cast<std::array<uint16_t, 2>&>(r)); }
    // Both ends must be 0: [0, 80] also matches every port, yet it is still written, so the value
    // survives a round trip.
    static bool IsEmpty(const inet::PortRange& r) { return r[0] == 0 && r[1] == 0; }
};

template <>
struct Fields<inet::MACRule> {
    static constexpr auto list =
        std::make_tuple(Field("addr", &inet::MACRule::Addr), Field("mask", &inet::MACRule::Mask));
};

template <>
struct Fields<inet::Rule> {
    // Direction and action lack omitEmpty, so they are written even when empty.
    static constexpr auto list = std::make_tuple(
        Field("dir", &inet::Rule::Dir), Field("action", &inet::Rule::Action),
        Field("proto", &inet::Rule::Proto, omitEmpty), Field("remote", &inet::Rule::Remote, omitEmpty),
        Field("ports", &inet::Rule::Ports, omitEmpty));
};

template <>
struct Fields<inet::Policy> {
    static constexpr auto list = std::make_tuple(
        Field("off", &inet::Policy::Off, omitEmpty), Field("blockMACs", &inet::Policy::BlockMACs, omitEmpty),
        Field("rules", &inet::Policy::Rules, omitEmpty), Field("defaultIn", &inet::Policy::DefaultIn, omitEmpty),
        Field("defaultOut", &inet::Policy::DefaultOut, omitEmpty), Field("sites", &inet::Policy::Sites, omitEmpty));
};

}  // namespace platform::json
