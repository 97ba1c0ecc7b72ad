// Feeds arbitrary bytes to the DNS answer reader as a server's answer (with
// the identifier it carries, so that it is read in full) and to the reader of
// a forwarded query's name; checks that what they accept is consistent with
// the bytes they were given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "inet/dns.h"
#include "inet/dns_message.h"
#include "inet/inet.h"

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

void answer(std::span<const uint8_t> m) {
    const uint16_t id = m.size() >= 2 ? dnsID(m) : 0;
    auto a = dnsAnswer(m, id);
    if (!a) {
        const auto& e = a.error();
        check(e.Is(errMismatch) || e.Is(ErrNotFound) || e.Is(errServer) || e.Is(errMalformed),
              "an error the reader never gives");
        check(!e.Is(errMismatch) || m.size() < dnsHeader || (m[2] & 0x80) == 0, "a whole answer taken for another");
        return;
    }
    check(m.size() >= dnsHeader && (m[2] & 0x80) != 0 && (m[3] & 0x0f) == 0, "accepted an answer that is none");
    check(a->addrs.size() <= (m.size() - dnsHeader) / smallestA, "more addresses than records fit");
    check(a->ttl >= std::chrono::seconds(0) && a->ttl <= dnsMaxTTL, "a lifetime beyond one day");
    check(!a->addrs.empty() || a->ttl == dnsMaxTTL, "a lifetime from no address");
}

void forwarded(std::span<const uint8_t> m) {
    auto name = questionName(m);
    if (!name) return;
    check(m.size() > dnsHeader + name->size(), "a name longer than its message");
    // The blocked-site answer to the query reads as "no such host".
    auto refused = dnsAnswer(dnsNameError(m), dnsID(m));
    check(!refused && refused.error().Is(ErrNotFound), "the blocked-site answer is not a name error");
    // A name that makes a valid query comes back from it unchanged.
    if (auto q = dnsQuery(0, *name)) check(questionName(*q) == name, "a query that does not name its name");
}

}  // namespace
}  // namespace inet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> m(data, size);
    inet::answer(m);
    inet::forwarded(m);
    return 0;
}
