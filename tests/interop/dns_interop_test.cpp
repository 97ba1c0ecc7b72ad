// The resolver and the forwarder against dnsmasq over TAP, in a network
// namespace the test makes: addresses, a CNAME, "no such host", the cache
// and the negative cache serving once the server is gone, an answer that
// only TCP can carry, and forwarded queries answered with exactly the
// server's bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "inet/dns.h"
#include "inet/records/dns_message.h"
#include "platform/encoding.h"
#include "tests/interop/dns_server.h"
#include "tests/interop/dnsmasq.h"
#include "tests/interop/tap_stack.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<inet::IPAddr>;

const inet::IPAddr serverIP{10, 77, 0, 1};
constexpr int manyAddrs = 60;

class DNSInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(dnsmasqProgram, X_OK) != 0) GTEST_SKIP() << dnsmasqProgram << " is not installed";
        auto made = TapStack::Make("10.77.0.1/24", "10.77.0.2/24");
        if (!made) GTEST_SKIP() << "TAP or network namespaces unavailable: " << made.error().Message();
        tap_ = std::move(*made);
        inet::Config c = tap_->Stack().Config();
        c.DNS = {serverIP};
        tap_->Stack().SetConfig(c);
        std::vector<std::string> records = {
            "--local=/zem.test/",  // every other name there: no such host
            "--address=/site.zem.test/10.77.0.50",
            "--host-record=target.zem.test,10.77.0.60",
            "--cname=alias.zem.test,target.zem.test",
            "--local-ttl=600",
        };
        // A name with more addresses than a 512-byte datagram holds.
        for (int i = 1; i <= manyAddrs; i++) records.push_back(fmt::format("--host-record=many.zem.test,10.77.1.{}", i));
        auto s = DNSServer::Start(tap_->Linux(), tap_->LinuxName(), records);
        ASSERT_TRUE(s) << s.error().Message();
        server_ = std::move(*s);
    }

    // The server's answer to a query sent from inside the namespace, as hex.
    std::string askFromLinux(const std::vector<uint8_t>& query) {
        auto r = tap_->Linux().Exec(fmt::format(
            "python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(5); "
            "s.sendto(bytes.fromhex(sys.argv[1]),(\"{}\",53)); print(s.recv(4096).hex())' {}",
            serverIP.String(), platform::HexEncode(query)));
        EXPECT_EQ(r.Status, 0) << r.Output;
        std::string out = r.Output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    std::unique_ptr<TapStack> tap_;
    std::unique_ptr<DNSServer> server_;
};

TEST_F(DNSInterop, LooksUpNamesAndCachesAnswersAndNoSuchHost) {
    inet::Stack& s = tap_->Stack();
    struct Case {
        const char* Name;
        Addrs Want;  // none: no such host
    } cases[] = {
        {"site.zem.test", {{10, 77, 0, 50}}},
        {"www.Site.zem.test.", {{10, 77, 0, 50}}},  // an --address covers the subdomains
        {"alias.zem.test", {{10, 77, 0, 60}}},      // through the CNAME
        {"nowhere.zem.test", {}},
    };
    for (const auto& c : cases) {
        auto r = s.LookupHost(c.Name);
        if (c.Want.empty()) {
            ASSERT_FALSE(r) << c.Name << "\n" << server_->Log();
            EXPECT_TRUE(r.error().Is(inet::ErrNotFound)) << c.Name << ": " << r.error().Message();
        } else {
            ASSERT_TRUE(r) << c.Name << ": " << r.error().Message() << "\n" << server_->Log();
            EXPECT_EQ(*r, c.Want) << c.Name;
        }
    }

    // With the server gone, what was answered still is, from the cache.
    server_.reset();
    s.SetDNSWait(300ms);
    for (const auto& c : cases) {
        auto r = s.LookupHost(c.Name);
        if (c.Want.empty()) {
            ASSERT_FALSE(r) << c.Name;
            EXPECT_TRUE(r.error().Is(inet::ErrNotFound)) << c.Name << ": " << r.error().Message();
        } else {
            ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
            EXPECT_EQ(*r, c.Want) << c.Name;
        }
    }
    auto gone = s.LookupHost("never.zem.test");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(inet::ErrTimeout)) << gone.error().Message();
}

TEST_F(DNSInterop, AnAnswerTooLargeForADatagramComesOverTCP) {
    auto r = tap_->Stack().LookupHost("many.zem.test");
    ASSERT_TRUE(r) << r.error().Message() << "\n" << server_->Log();
    Addrs got = *r;
    std::sort(got.begin(), got.end(), [](inet::IPAddr a, inet::IPAddr b) { return a.Uint32() < b.Uint32(); });
    Addrs want;
    for (int i = 1; i <= manyAddrs; i++) want.push_back(inet::IPAddr(10, 77, 1, uint8_t(i)));
    EXPECT_EQ(got, want);
}

TEST_F(DNSInterop, ForwardsQueriesAndReturnsTheServersBytes) {
    for (const char* name : {"site.zem.test", "alias.zem.test", "nowhere.zem.test"}) {
        auto query = inet::dnsQuery(0x5a5a, name);
        ASSERT_TRUE(query);
        auto forwarded = tap_->Stack().ForwardDNS(*query);
        ASSERT_TRUE(forwarded) << name << ": " << forwarded.error().Message() << "\n" << server_->Log();
        EXPECT_EQ(platform::HexEncode(*forwarded), askFromLinux(*query)) << name;
    }
}

}  // namespace
}  // namespace interop
