#include "inet/records/dns_message.h"

#include <algorithm>

#include "inet/records/wire.h"

namespace inet {

const platform::Error errTruncatedAnswer = platform::Error::New("inet: truncated DNS answer");

namespace {

constexpr uint16_t flagRecursionDesired = 0x0100;
// Byte 2 of the header: the response bit and the truncation bit.
constexpr uint8_t flagResponse = 0x80;
constexpr uint16_t dnsTypeCNAME = 5;
constexpr size_t maxName = 253;
constexpr size_t maxLabel = 63;
// A name on the wire: its labels with their length bytes and the final 0.
constexpr size_t maxWireName = 255;
// A length byte this large or larger starts a compression pointer.
constexpr uint8_t pointerMark = 192;
// A question's type and class.
constexpr size_t questionFixed = 4;
// An answer record's type, class, time to live and data length.
constexpr size_t recordFixed = 10;
// The longest CNAME chain followed from the question's name; a longer one is
// a loop or a server's mistake, and its end gives no address.
constexpr int maxCNAMEChain = 16;

// A name in the form names are compared in: its labels, each after its
// length byte, in lower case, without the final 0. Comparing labels with
// their lengths keeps "a.b" as one label apart from "a" and "b".
using WireName = std::string;

char lower(uint8_t c) { return char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Reads the name that starts at `at` and moves `at` past it (past its first
// pointer, when it has one). Nothing when the name is malformed: a label
// length from 64 to 191, a pointer that does not lead to an earlier byte
// than itself (so no name can loop), a name beyond 255 bytes, or anything
// running past the end.
std::optional<WireName> readName(std::span<const uint8_t> m, size_t& at) {
    WireName name;
    size_t pos = at;
    bool jumped = false;
    for (;;) {
        if (pos >= m.size()) return std::nullopt;
        const uint8_t length = m[pos];
        if (length == 0) {
            if (!jumped) at = pos + 1;
            return name;
        }
        if (length >= pointerMark) {
            if (m.size() - pos < 2) return std::nullopt;
            const size_t target = size_t(Get16(&m[pos]) & 0x3fff);
            if (target >= pos) return std::nullopt;
            if (!jumped) at = pos + 2;
            jumped = true;
            pos = target;
            continue;
        }
        if (length > maxLabel || m.size() - pos - 1 < length) return std::nullopt;
        // The final 0 byte counts towards the limit too.
        if (name.size() + 1 + length + 1 > maxWireName) return std::nullopt;
        name.push_back(char(length));
        for (size_t i = 0; i < length; i++) name.push_back(lower(m[pos + 1 + i]));
        pos += 1 + length;
    }
}

// The name as readName gives it. The name must be valid for a query.
WireName toWire(std::string_view name) {
    WireName out;
    for (size_t start = 0; start <= name.size();) {
        const size_t dot = std::min(name.find('.', start), name.size());
        out.push_back(char(dot - start));
        for (size_t i = start; i < dot; i++) out.push_back(lower(uint8_t(name[i])));
        start = dot + 1;
    }
    return out;
}

// One answer record as read: its owner name, type, class, time to live and
// where its data lies in the message.
struct Record {
    WireName Owner;
    uint16_t Type = 0;
    uint16_t Cls = 0;
    uint32_t TTL = 0;
    size_t data = 0;
    uint16_t Length = 0;
};

// The names whose records answer the question: the question's name and the
// names its CNAME records lead to, in order, as far as the chain goes.
std::vector<WireName> cnameChain(std::span<const uint8_t> m, const std::vector<Record>& records, WireName name) {
    std::vector<WireName> chain{name};
    for (int hop = 0; hop < maxCNAMEChain; hop++) {
        auto cname = std::find_if(records.begin(), records.end(), [&](const Record& r) {
            return r.Type == dnsTypeCNAME && r.Cls == dnsClass && r.Owner == chain.back();
        });
        if (cname == records.end()) break;
        // The target must lie within the record's data.
        size_t at = cname->data;
        auto target = readName(m.first(cname->data + cname->Length), at);
        if (!target || std::find(chain.begin(), chain.end(), *target) != chain.end()) break;
        chain.push_back(std::move(*target));
    }
    return chain;
}

// Whether the message's one question asks for the A records of `name`;
// errMalformed when the question cannot be read. Moves `at` past it.
platform::Result<bool> asksFor(std::span<const uint8_t> m, size_t& at, const WireName& name) {
    if (Get16(&m[4]) != 1) return false;
    auto asked = readName(m, at);
    if (!asked || m.size() - at < questionFixed) return platform::Fail(errMalformed);
    const bool same = *asked == name && Get16(&m[at]) == dnsTypeA && Get16(&m[at + 2]) == dnsClass;
    at += questionFixed;
    return same;
}

}  // namespace

platform::Result<std::vector<uint8_t>> dnsQuery(uint16_t id, std::string_view name) {
    if (name.empty() || name.size() > maxName) return platform::Fail(ErrBadName);
    std::vector<uint8_t> out;
    out.reserve(dnsHeader + name.size() + 2 + 4);
    Append16(out, id);
    Append16(out, flagRecursionDesired);
    Append16(out, 1);  // one question
    out.resize(dnsHeader);  // no answer, authority or additional records
    for (size_t start = 0;;) {
        size_t dot = std::min(name.find('.', start), name.size());
        size_t length = dot - start;
        if (length == 0 || length > maxLabel) return platform::Fail(ErrBadName);
        out.push_back(uint8_t(length));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        if (dot == name.size()) break;
        start = dot + 1;
    }
    out.push_back(0);
    Append16(out, dnsTypeA);
    Append16(out, dnsClass);
    return out;
}

platform::Result<DNSResult> dnsAnswer(std::span<const uint8_t> m, uint16_t id, std::string_view name) {
    if (m.size() < dnsHeader || DNSID(m) != id || (m[2] & flagResponse) == 0) return platform::Fail(errMismatch);
    // A reply that does not repeat the question cannot be told apart from
    // one meant for another query, nor can one for another name.
    size_t at = dnsHeader;
    const WireName asked = toWire(name);
    if (!TRY(asksFor(m, at, asked))) return platform::Fail(errMismatch);
    if (DNSTruncated(m)) return platform::Fail(errTruncatedAnswer);
    switch (m[3] & 0x0f) {
    case 0:
        break;
    case 3:
        return platform::Fail(ErrNotFound);
    default:
        return platform::Fail(errServer);
    }
    std::vector<Record> records;
    for (uint16_t n = Get16(&m[6]); n > 0; n--) {
        auto owner = readName(m, at);
        if (!owner || m.size() - at < recordFixed) return platform::Fail(errMalformed);
        Record r{.Owner = std::move(*owner),
                 .Type = Get16(&m[at]),
                 .Cls = Get16(&m[at + 2]),
                 .TTL = Get32(&m[at + 4]),
                 .data = at + recordFixed,
                 .Length = Get16(&m[at + 8])};
        at += recordFixed;
        if (m.size() - at < r.Length) return platform::Fail(errMalformed);
        at += r.Length;
        records.push_back(std::move(r));
    }
    // Records about other names are what a forger slips in: only the
    // question's name and its aliases give addresses.
    const std::vector<WireName> chain = cnameChain(m, records, asked);
    auto inChain = [&](const WireName& owner) { return std::find(chain.begin(), chain.end(), owner) != chain.end(); };
    DNSResult out{.Addrs = {}, .TTL = dnsMaxTTL};
    for (const Record& r : records) {
        if (r.Type != dnsTypeA || r.Cls != dnsClass || r.Length != 4 || !inChain(r.Owner)) continue;
        out.Addrs.push_back(IPAddr::FromUint32(Get32(&m[r.data])));
        out.TTL = std::min(out.TTL, std::chrono::seconds(r.TTL));
    }
    return out;
}

std::optional<std::string> questionName(std::span<const uint8_t> m) {
    std::string name;
    for (size_t at = dnsHeader;;) {
        if (at >= m.size()) return std::nullopt;
        uint8_t length = m[at++];
        if (length == 0) return name;
        if (length > maxLabel || m.size() - at < length) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        name.append(m.begin() + at, m.begin() + at + length);
        at += length;
    }
}

std::vector<uint8_t> DNSNameError(std::span<const uint8_t> query) {
    std::vector<uint8_t> answer(query.begin(), query.end());
    answer[2] |= 0x80;                         // a response
    answer[3] = (answer[3] & 0x70) | 0x83;     // recursion available, name error
    return answer;
}

}  // namespace inet
