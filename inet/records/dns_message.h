// DNS messages (RFC 1035) as the resolver sends and reads them: building a
// query checks the name and cannot fail otherwise; reading an answer checks
// every length before it touches a byte, and follows a compression pointer
// only backwards and only while the name stays within 255 bytes, so no
// message can make a reader loop or read past its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/dns_errors.h"
#include "inet/records/wire.h"
#include "platform/result.h"

namespace inet {

// Size of the message header; a question starts right after it.
inline constexpr size_t dnsHeader = 12;
inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsClass = 1;  // IN
// The longest a cached answer is used.
inline constexpr auto dnsMaxTTL = std::chrono::seconds(86400);

// A query for the A records of `name` with identifier `id`, asking for
// recursion. ErrBadName unless the name is 1 to 253 bytes of dot-separated
// parts of 1 to 63 bytes each.
platform::Result<std::vector<uint8_t>> dnsQuery(uint16_t id, std::string_view name);

// A server's answer that did not fit in one datagram: the whole answer is
// to be asked for again over TCP.
extern const platform::Error errTruncatedAnswer;  // "inet: truncated DNS answer"

// What an answer says: its IPv4 addresses in record order and how long they
// may be used.
struct DNSResult {
    std::vector<IPAddr> Addrs;
    // The smallest time to live of the A records, at most one day.
    std::chrono::seconds TTL{0};
};

// Reads a server's answer to the query with identifier `id` for the A
// records of `name` (1 to 253 bytes, no trailing dot). errMismatch when it is
// not the answer to that query: too short, another identifier, not a
// response, or not exactly one question, for `name` (in any case), type A and
// class IN. errTruncatedAnswer when the server cut it short (TC);
// ErrNotFound for a name error (code 3); errServer for any other error code;
// errMalformed when a name or record runs past the end, a label length is 64
// to 191, or a pointer does not lead backwards. Only A/IN records with 4 bytes
// of data owned by `name` or a name its CNAME chain leads to give addresses;
// all other records are skipped.
platform::Result<DNSResult> dnsAnswer(std::span<const uint8_t> message, uint16_t id, std::string_view name);

// The name of a message's first question, its labels joined with "."; nothing
// when a label runs past the end or its length byte is 64 or more
// (compression pointers included).
std::optional<std::string> questionName(std::span<const uint8_t> message);

// The answer "no such host" to a query, without asking anybody: a copy of the
// query marked as a response, recursion available, response code 3, with its
// opcode and flags bits 4-6 kept. The query must hold a whole header.
std::vector<uint8_t> DNSNameError(std::span<const uint8_t> query);

// The identifier of a message that holds at least its first two bytes.
inline uint16_t DNSID(std::span<const uint8_t> m) { return Get16(m.data()); }
// Whether a message that holds a whole header was cut short by its sender
// (TC): the whole of it comes over TCP.
inline bool DNSTruncated(std::span<const uint8_t> m) { return (m[2] & 0x02) != 0; }

}  // namespace inet
