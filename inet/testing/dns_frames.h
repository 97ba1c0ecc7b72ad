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
inline Bytes Pointer(uint16_t offset) { return {uint8_t(0xc0 | offset >> 8), uint8_t(offset)}; }
// A question for the A records of a name.
inline Bytes Question(std::string_view n) { return name(n) + Bytes{0, 1, 0, 1}; }

// One resource record; `length` overrides the data length field.
struct ResourceRecord {
    Bytes Owner;
    uint16_t Type = 1;
    uint16_t Cls = 1;
    uint32_t TTL = 0;
    Bytes data;
    std::optional<uint16_t> Length;
};

struct DNSReplyFields {
    uint16_t ID = 0;
    uint8_t Rcode = 0;
    bool Truncated = false;  // TC: the rest did not fit
    Bytes Question;  // laid as it is; counted as one question unless empty
    std::vector<ResourceRecord> Answers;
    std::optional<uint16_t> Qdcount;  // override the counts
    std::optional<uint16_t> Ancount;
};

// A response with recursion desired and available.
inline Bytes DNSReply(const DNSReplyFields& f) {
    Bytes b;
    Append16(b, f.ID);
    Append16(b, uint16_t(0x8180 | (f.Truncated ? 0x0200 : 0) | f.Rcode));
    Append16(b, f.Qdcount.value_or(f.Question.empty() ? 0 : 1));
    Append16(b, f.Ancount.value_or(uint16_t(f.Answers.size())));
    Append16(b, 0);
    Append16(b, 0);
    b = b + f.Question;
    for (const ResourceRecord& r : f.Answers) {
        b = b + r.Owner;
        Append16(b, r.Type);
        Append16(b, r.Cls);
        Append16(b, uint16_t(r.TTL >> 16));
        Append16(b, uint16_t(r.TTL));
        Append16(b, r.Length.value_or(uint16_t(r.data.size())));
        b = b + r.data;
    }
    return b;
}

// A UDP datagram as it left the stack in an Ethernet frame.
struct SentUDP {
    IPAddr Src, Dst;
    uint16_t SrcPort = 0, DstPort = 0;
    Bytes Payload;
};

// Nothing unless the frame carries an IPv4 UDP datagram.
inline std::optional<SentUDP> ReadUDP(const Bytes& f) {
    if (f.size() < 14 + 20 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17) return std::nullopt;
    size_t ihl = size_t(f[14] & 0x0f) * 4;
    size_t at = 14 + ihl;
    if (f.size() < at + 8) return std::nullopt;
    auto u16 = [&](size_t i) { return Get16(&f[i]); };
    auto u32 = [&](size_t i) { return Get32(&f[i]); };
    SentUDP s;
    s.Src = IPAddr::FromUint32(u32(14 + 12));
    s.Dst = IPAddr::FromUint32(u32(14 + 16));
    s.SrcPort = u16(at);
    s.DstPort = u16(at + 2);
    size_t length = u16(at + 4);
    if (length < 8 || f.size() < at + length) return std::nullopt;
    s.Payload.assign(f.begin() + at + 8, f.begin() + at + length);
    return s;
}

}  // namespace inet::testing
