// Records of the network service's protocol, shared by the service and its
// clients: requests and replies on a client's channel, status reports,
// questions and answers on the status channel to the compositor, and the
// record announcing a connection accepted on a listening socket.
//
// Every message is one compact JSON object (platform::json::Marshal): keys in
// the order declared below, the fields marked omitEmpty left out when empty,
// byte lists as padded base64 text, maps with sorted keys. Readers
// (platform::json::Unmarshal) ignore unknown keys and match keys in any
// letter case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inet/records/policy.h"
#include "inet/records/policy_json.h"
#include "platform/json.h"

namespace network {

// The service's settings: also the content of its settings file.
struct Settings {
    inet::Policy Policy;             // applied to every interface
    std::vector<std::string> Off;    // names of interfaces turned off
    std::map<std::string, bool> Apps;  // remembered answers: true allowed, false refused

    bool operator==(const Settings&) const = default;
};

// A client's request.
struct Request {
    uint32_t ID = 0;  // chosen by the client, copied into the reply
    std::string Op;
    std::string Host;      // "resolve", "ping", "dial"
    int64_t Seq = 0;       // ICMP sequence number ("ping")
    int64_t Size = 0;      // ICMP payload bytes ("ping")
    int64_t Timeout = 0;   // nanoseconds ("ping", "dial")
    std::string Network;   // "tcp" or "udp" ("dial", "listen")
    int64_t Port = 0;      // remote port ("dial") or local port ("listen")
    std::vector<uint8_t> Query;  // one DNS message ("dns")
    std::string Reason;    // why the app wants the network, shown to the user
    std::optional<network::Settings> Settings;  // the new settings ("set-settings")

    bool operator==(const Request&) const = default;
};

// Interface information ("info").
struct Info {
    bool Up = false;  // true when an interface is described
    std::string Name;
    std::string Kind;
    std::string MAC;
    int64_t MTU = 0;
    std::string Addr;  // address with prefix length
    std::string Gateway;
    std::vector<std::string> DNS;
    std::string From;  // "dhcp" or empty

    bool operator==(const Info&) const = default;
};

// The service's reply to one request; when Error is set the other fields
// mean nothing.
struct Reply {
    uint32_t ID = 0;
    std::string Error;
    int64_t RTT = 0;  // nanoseconds ("ping")
    std::optional<network::Info> Info;
    std::vector<std::string> Addrs;
    std::string Local;   // "10.0.2.15:40000"
    std::string Remote;
    std::vector<uint8_t> Answer;  // the DNS answer message ("dns")
    std::optional<network::Settings> Settings;

    bool operator==(const Reply&) const = default;
};

// One interface in a status report.
struct Interface {
    std::string Name;
    std::string Kind;   // "wired", "wireless" or "cellular"
    std::string State;  // "configuring", "up" or "off"
    std::string Addr;   // address with prefix length, or empty
    std::string Gateway;
    std::string Network;  // the joined wireless network; never set by this service
    int Signal = -1;      // signal strength, -1 when not known

    bool operator==(const Interface&) const = default;
};

// A status report: every interface, in interface order.
struct Status {
    std::vector<Interface> Interfaces;

    bool operator==(const Status&) const = default;
};

// A question to the user: may this app use the network?
struct Question {
    uint32_t ID = 0;
    std::string App;  // the app's title
    std::string Why;  // the app's reason, cleaned

    bool operator==(const Question&) const = default;
};

// A message from the service to the compositor: exactly one of the two.
struct ToCompositor {
    std::optional<network::Status> Status;
    std::optional<Question> Ask;

    bool operator==(const ToCompositor&) const = default;
};

// The user's answer to a question, from the compositor.
struct Answer {
    uint32_t ID = 0;
    bool Allow = false;

    bool operator==(const Answer&) const = default;
};

// A connection accepted on a listening socket: its local and remote address
// and port.
struct Accepted {
    std::string Local;
    std::string Remote;

    bool operator==(const Accepted&) const = default;
};

}  // namespace network

namespace platform::json {

template <>
struct Fields<network::Settings> {
    static constexpr auto list = std::make_tuple(Field("policy", &network::Settings::Policy),
                                                 Field("off", &network::Settings::Off, omitEmpty),
                                                 Field("apps", &network::Settings::Apps, omitEmpty));
};

template <>
struct Fields<network::Request> {
    using R = network::Request;
    static constexpr auto list = std::make_tuple(
        Field("id", &R::ID), Field("op", &R::Op), Field("host", &R::Host, omitEmpty),
        Field("seq", &R::Seq, omitEmpty), Field("size", &R::Size, omitEmpty),
        Field("timeout", &R::Timeout, omitEmpty), Field("network", &R::Network, omitEmpty),
        Field("port", &R::Port, omitEmpty), Field("query", &R::Query, omitEmpty),
        Field("reason", &R::Reason, omitEmpty), Field("settings", &R::Settings, omitEmpty));
};

template <>
struct Fields<network::Info> {
    using I = network::Info;
    static constexpr auto list = std::make_tuple(
        Field("up", &I::Up), Field("name", &I::Name, omitEmpty), Field("kind", &I::Kind, omitEmpty),
        Field("mac", &I::MAC, omitEmpty), Field("mtu", &I::MTU, omitEmpty), Field("addr", &I::Addr, omitEmpty),
        Field("gateway", &I::Gateway, omitEmpty), Field("dns", &I::DNS, omitEmpty),
        Field("from", &I::From, omitEmpty));
};

template <>
struct Fields<network::Reply> {
    using R = network::Reply;
    static constexpr auto list = std::make_tuple(
        Field("id", &R::ID), Field("error", &R::Error, omitEmpty), Field("rtt", &R::RTT, omitEmpty),
        Field("info", &R::Info, omitEmpty), Field("addrs", &R::Addrs, omitEmpty),
        Field("local", &R::Local, omitEmpty), Field("remote", &R::Remote, omitEmpty),
        Field("answer", &R::Answer, omitEmpty), Field("settings", &R::Settings, omitEmpty));
};

template <>
struct Fields<network::Interface> {
    using I = network::Interface;
    static constexpr auto list = std::make_tuple(
        Field("name", &I::Name), Field("kind", &I::Kind), Field("state", &I::State),
        Field("addr", &I::Addr, omitEmpty), Field("gateway", &I::Gateway, omitEmpty),
        Field("network", &I::Network, omitEmpty), Field("signal", &I::Signal));
};

template <>
struct Fields<network::Status> {
    static constexpr auto list = std::make_tuple(Field("interfaces", &network::Status::Interfaces));
};

template <>
struct Fields<network::Question> {
    using Q = network::Question;
    static constexpr auto list =
        std::make_tuple(Field("id", &Q::ID), Field("app", &Q::App), Field("why", &Q::Why, omitEmpty));
};

template <>
struct Fields<network::ToCompositor> {
    using T = network::ToCompositor;
    static constexpr auto list =
        std::make_tuple(Field("status", &T::Status, omitEmpty), Field("ask", &T::Ask, omitEmpty));
};

template <>
struct Fields<network::Answer> {
    static constexpr auto list =
        std::make_tuple(Field("id", &network::Answer::ID), Field("allow", &network::Answer::Allow));
};

template <>
struct Fields<network::Accepted> {
    static constexpr auto list =
        std::make_tuple(Field("local", &network::Accepted::Local), Field("remote", &network::Accepted::Remote));
};

}  // namespace platform::json
