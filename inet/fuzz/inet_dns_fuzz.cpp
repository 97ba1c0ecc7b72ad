// Feeds arbitrary bytes to the DNS answer reader as a server's answer (with
// the identifier and question name it carries, so that it is read in full) and to the reader of
// a forwarded query's name; checks that what they accept is consistent with
// the bytes they were given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "inet/dns.h"
#include "inet/inet.h"
#include "inet/records/dns_message.h"
#include "inet/records/wire.h"

namespace inet {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "inet_dns_fuzz: %s\n", what);
        std::abort();
    }
}

// The smallest answer record that gives an address: a one-byte name, the
// fixed fields and four bytes of data.
constexpr size_t smallestA = 1 + 10 + 4;

// The name the answer is read against: its own question's, when a query for
// it would lay out the same labels (a label may hold a dot), so that answers
// are read in full; any name otherwise.
std::string askedName(std::span<const uint8_t> m) {
    auto name = questionName(m);
    if (!name) return "a";
    auto q = dnsQuery(0, *name);
    if (!q) return "a";
    const size_t labels = q->size() - dnsHeader - 4;
    if (m.size() < dnsHeader + labels || !std::equal(q->begin() + dnsHeader, q->end() - 4, m.begin() + dnsHeader))
        return "a";
    return *name;
}

// Whether the message's one question is for `name` (as askedName gives it),
// type A, class IN: then it is the answer to that query, whatever else it
// holds.
bool asksExactly(std::span<const uint8_t> m, const std::string& name) {
    if (m.size() < dnsHeader || Get16(&m[4]) != 1 || questionName(m) != name) return false;
    const size_t after = dnsHeader + name.size() + 2;  // the labels and the final 0
    return m.size() >= after + 4 && Get16(&m[after]) == dnsTypeA && Get16(&m[after + 2]) == dnsClass;
}

void answer(std::span<const uint8_t> m) {
    const uint16_t id = m.size() >= 2 ? DNSID(m) : 0;
    const std::string name = askedName(m);
    auto a = dnsAnswer(m, id, name);
    if (!a) {
        const auto& e = a.error();
        check(e.Is(errMismatch) || e.Is(ErrNotFound) || e.Is(errServer) || e.Is(errMalformed) ||
                  e.Is(errTruncatedAnswer),
              "an error the reader never gives");
        check(!e.Is(errMismatch) || !asksExactly(m, name) || (m[2] & 0x80) == 0,
              "a whole answer taken for another");
        return;
    }
    check(m.size() >= dnsHeader && (m[2] & 0x80) != 0 && (m[2] & 0x02) == 0 && (m[3] & 0x0f) == 0,
          "accepted an answer that is none");
    check(Get16(&m[4]) == 1, "accepted an answer without exactly one question");
    check(a->Addrs.size() <= (m.size() - dnsHeader) / smallestA, "more addresses than records fit");
    check(a->TTL >= std::chrono::seconds(0) && a->TTL <= dnsMaxTTL, "a lifetime beyond one day");
    check(!a->Addrs.empty() || a->TTL == dnsMaxTTL, "a lifetime from no address");
}

void forwarded(std::span<const uint8_t> m) {
    auto name = questionName(m);
    if (!name) return;
    check(m.size() > dnsHeader + name->size(), "a name longer than its message");
    auto q = dnsQuery(DNSID(m), *name);
    if (!q) return;
    // A name that makes a valid query comes back from it unchanged, and the
    // blocked-site answer to that query reads as "no such host".
    check(questionName(*q) == name, "a query that does not name its name");
    auto refused = dnsAnswer(DNSNameError(*q), DNSID(m), *name);
    check(!refused && refused.error().Is(ErrNotFound), "the blocked-site answer is not a name error");
}

}  // namespace
}  // namespace inet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> m(data, size);
    inet::answer(m);
    inet::forwarded(m);
    return 0;
}
