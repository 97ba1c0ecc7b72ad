// Feeds arbitrary bytes to the DHCP answer reader as a server's message, and
// every message it accepts to the lease it gives; checks the lease is sane.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "inet/dhcp.h"

namespace inet {
namespace {

constexpr HardwareAddr ourMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "inet_dhcp_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace
}  // namespace inet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace inet;
    auto m = parseDHCP(std::span(data, size), ourMAC);
    if (!m) return 0;
    check(size >= dhcpFixed && data[0] == 2, "accepted a message that is not a reply");
    check(m->typ != 0, "accepted a message without a type");
    const platform::Time now = platform::Time(std::chrono::hours(24 * 365 * 50));
    Lease l = leaseFrom(*m, now);
    check(l.Config.Addr && l.Config.Addr->Bits >= 0 && l.Config.Addr->Bits <= 32, "prefix length out of range");
    check(l.Config.DNS.size() <= size / 4, "more name servers than bytes");
    check(l.Renew >= now && l.Expires >= now, "a lease that ends before it began");
    return 0;
}
