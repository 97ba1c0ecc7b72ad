// The scripted name server's side of the tests: names, questions and answers
// built field by field, so a test can spoil any of them, and a reader of the
// datagrams the stack sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/wire.h"
#include "inet/testing/frames.h"

namespace inet::testing {

// A name as labels and a 0 byte.
inline Bytes name(std::string_view n) {
    Bytes out;
    while (!n.empty()) {
        size_t dot = std::min(n.find('.'), n.size());
        out.push_back(uint8_t(dot));
        out.insert(out.end(), n.begin(), n.begin() + dot);
        n.remove_prefix(std::min(dot + 1, n.size()));
    }
    out.push_back(0);
    return out;
}
// A compression pointer to an offset in the message.
inline Bytes pointer(uint16_t offset) { return {uint8_t(0xc0 | offset >> 8), uint8_t(offset)}; }
// A question for the A records of a name.
inline Bytes question(std::string_view n) { return name(n) + Bytes{0, 1, 0, 1}; }

// One resource record; `length` overrides the data length field.
struct ResourceRecord {
    Bytes owner;
    uint16_t type = 1;
    uint16_t cls = 1;
    uint32_t ttl = 0;
    Bytes data;
    std::optional<uint16_t> length;
};

struct DNSReplyFields {
    uint16_t id = 0;
    uint8_t rcode = 0;
    bool truncated = false;  // TC: the rest did not fit
    Bytes question;  // laid as it is; counted as one question unless empty
    std::vector<ResourceRecord> answers;
    std::optional<uint16_t> qdcount;  // override the counts
    std::optional<uint16_t> ancount;
};

// A response with recursion desired and available.
inline Bytes dnsReply(const DNSReplyFields& f) {
    Bytes b;
    append16(b, f.id);
    append16(b, uint16_t(0x8180 | (f.truncated ? 0x0200 : 0) | f.rcode));
    append16(b, f.qdcount.value_or(f.question.empty() ? 0 : 1));
    append16(b, f.ancount.value_or(uint16_t(f.answers.size())));
    append16(b, 0);
    append16(b, 0);
    b = b + f.question;
    for (const ResourceRecord& r : f.answers) {
        b = b + r.owner;
        append16(b, r.type);
        append16(b, r.cls);
        append16(b, uint16_t(r.ttl >> 16));
        append16(b, uint16_t(r.ttl));
        append16(b, r.length.value_or(uint16_t(r.data.size())));
        b = b + r.data;
    }
    return b;
}

// A UDP datagram as it left the stack in an Ethernet frame.
struct SentUDP {
    IPAddr src, dst;
    uint16_t srcPort = 0, dstPort = 0;
    Bytes payload;
};

// Nothing unless the frame carries an IPv4 UDP datagram.
inline std::optional<SentUDP> readUDP(const Bytes& f) {
    if (f.size() < 14 + 20 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17) return std::nullopt;
    size_t ihl = size_t(f[14] & 0x0f) * 4;
    size_t at = 14 + ihl;
    if (f.size() < at + 8) return std::nullopt;
    auto u16 = [&](size_t i) { return get16(&f[i]); };
    auto u32 = [&](size_t i) { return get32(&f[i]); };
    SentUDP s;
    s.src = IPAddr::FromUint32(u32(14 + 12));
    s.dst = IPAddr::FromUint32(u32(14 + 16));
    s.srcPort = u16(at);
    s.dstPort = u16(at + 2);
    size_t length = u16(at + 4);
    if (length < 8 || f.size() < at + length) return std::nullopt;
    s.payload.assign(f.begin() + at + 8, f.begin() + at + length);
    return s;
}

}  // namespace inet::testing
