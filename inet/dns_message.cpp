#include "inet/dns_message.h"

#include <algorithm>

#include "inet/dns.h"
#include "inet/inet.h"
#include "inet/wire.h"

namespace inet {

namespace {

constexpr uint16_t flagRecursionDesired = 0x0100;
constexpr size_t maxName = 253;
constexpr size_t maxLabel = 63;
// A length byte this large or larger starts a compression pointer.
constexpr uint8_t pointerMark = 192;
// An answer record's type, class, time to live and data length.
constexpr size_t recordFixed = 10;

// Moves `at` past the name that starts there; false when the name is
// malformed or runs past the end. A pointer ends a name, and is not
// followed: the resolver needs no owner names.
bool skipName(std::span<const uint8_t> m, size_t& at) {
    for (;;) {
        if (at >= m.size()) return false;
        uint8_t length = m[at];
        if (length == 0) {
            at++;
            return true;
        }
        if (length >= pointerMark) {
            if (m.size() - at < 2) return false;
            at += 2;
            return true;
        }
        if (length > maxLabel) return false;
        if (m.size() - at - 1 < length) return false;
        at += 1 + length;
    }
}

}  // namespace

platform::Result<std::vector<uint8_t>> dnsQuery(uint16_t id, std::string_view name) {
    if (name.empty() || name.size() > maxName) return platform::Fail(ErrBadName);
    std::vector<uint8_t> out;
    out.reserve(dnsHeader + name.size() + 2 + 4);
    append16(out, id);
    append16(out, flagRecursionDesired);
    append16(out, 1);  // one question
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
    append16(out, dnsTypeA);
    append16(out, dnsClass);
    return out;
}

platform::Result<dnsResult> dnsAnswer(std::span<const uint8_t> m, uint16_t id) {
    if (m.size() < dnsHeader || dnsID(m) != id || (m[2] & 0x80) == 0) return platform::Fail(errMismatch);
    switch (m[3] & 0x0f) {
    case 0:
        break;
    case 3:
        return platform::Fail(ErrNotFound);
    default:
        return platform::Fail(errServer);
    }
    size_t at = dnsHeader;
    for (uint16_t n = get16(&m[4]); n > 0; n--) {
        if (!skipName(m, at) || m.size() - at < 4) return platform::Fail(errMalformed);
        at += 4;  // type and class
    }
    dnsResult r{.addrs = {}, .ttl = dnsMaxTTL};
    for (uint16_t n = get16(&m[6]); n > 0; n--) {
        if (!skipName(m, at) || m.size() - at < recordFixed) return platform::Fail(errMalformed);
        uint16_t type = get16(&m[at]);
        uint16_t cls = get16(&m[at + 2]);
        uint32_t ttl = get32(&m[at + 4]);
        uint16_t length = get16(&m[at + 8]);
        at += recordFixed;
        if (m.size() - at < length) return platform::Fail(errMalformed);
        if (type == dnsTypeA && cls == dnsClass && length == 4) {
            r.addrs.push_back(IPAddr::FromUint32(get32(&m[at])));
            r.ttl = std::min(r.ttl, std::chrono::seconds(ttl));
        }
        at += length;
    }
    return r;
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

std::vector<uint8_t> dnsNameError(std::span<const uint8_t> query) {
    std::vector<uint8_t> answer(query.begin(), query.end());
    answer[2] |= 0x80;                         // a response
    answer[3] = (answer[3] & 0x70) | 0x83;     // recursion available, name error
    return answer;
}

}  // namespace inet
