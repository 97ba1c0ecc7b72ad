// A site blocked in the network settings, seen by a real client: zem net get
// through a system booted by zem up on a TAP device, in a namespace where
// dnsmasq leases the address and names two sites, both served over HTTPS by
// one server. The blocked one fails by name and by its address; the other
// loads.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/testing/netns.h"
#include "platform/http/testing/tls_server.h"
#include "tests/interop/dns_server.h"
#include "tests/interop/dnsmasq.h"
#include "tests/interop/netns_thread.h"
#include "tests/interop/piped_process.h"
#include "tests/interop/up_process.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
namespace t = platform::http::testing;

constexpr const char* tapName = "zbs0";
// dnsmasq's address; a site's address must not be the name server's, or
// blocking it would block every look-up.
constexpr const char* serverAddr = "10.86.0.1";
constexpr const char* openAddr = "10.86.0.2";     // open.zem.test
constexpr const char* blockedAddr = "10.86.0.3";  // blocked.zem.test

struct Got {
    int Status = -1;
    std::string Out, Err;
};

TEST(BlockedSite, RefusedByNameAndByAddressWhileOtherSitesLoad) {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    if (::access(dnsmasqProgram, X_OK) != 0) GTEST_SKIP() << dnsmasqProgram << " is not installed";
    if (!t::Installed("nghttpd") || !t::Installed("openssl")) GTEST_SKIP() << "nghttpd or openssl is not installed";
    auto ns = host::testing::Netns::Make("zbs");
    if (!ns) GTEST_SKIP() << "network namespaces unavailable: " << ns.error().Message();
    for (const std::string& cmd :
         {fmt::format("ip tuntap add dev {} mode tap", tapName), fmt::format("ip addr add {}/24 dev {}", serverAddr, tapName),
          fmt::format("ip addr add {}/24 dev {}", openAddr, tapName), fmt::format("ip addr add {}/24 dev {}", blockedAddr, tapName),
          fmt::format("ip link set {} up", tapName)}) {
        auto r = (*ns)->Exec(cmd);
        ASSERT_EQ(r.Status, 0) << cmd << ": " << r.Output;
    }
    auto dns = DNSServer::Start(**ns, tapName,
                                {"--dhcp-range=10.86.0.10,10.86.0.250,255.255.255.0,1h", "--dhcp-leasefile=/dev/null",
                                 "--local=/zem.test/", fmt::format("--address=/blocked.zem.test/{}", blockedAddr),
                                 fmt::format("--address=/open.zem.test/{}", openAddr)});
    ASSERT_TRUE(dns) << dns.error().Message();

    // One HTTPS server in the namespace for both sites.
    auto dir = t::TempDir::Make().value();
    auto ca = t::LocalCA::Make(dir.Path(), "Zem test root").value();
    auto pair = ca.Issue("server", {"blocked.zem.test", "open.zem.test", blockedAddr, openAddr}).value();
    const std::string docroot = dir.Path() + "/www";
    std::filesystem::create_directories(docroot);
    std::ofstream(docroot + "/page.txt") << "a page";
    const std::string caFile = dir.Path() + "/ca.pem";
    std::ofstream(caFile) << ca.CertPEM();
    auto server = MakeInNetns((*ns)->Name(), [&] {
        return t::ServerProcess::Start(
            [&](uint16_t port) {
                return std::vector<std::string>{"nghttpd", "-v", "-a", "0.0.0.0", "-d", docroot, std::to_string(port),
                                                pair.Key, pair.Cert};
            },
            "listen");
    });
    ASSERT_TRUE(server) << server.error().Message();
    const uint16_t port = (*server)->Port();

    // The settings are kept from an earlier run, so they are loaded before
    // the interface has a name server.
    const std::string root = dir.Path() + "/root";
    const auto settings = NetworkSettingsFile(root);
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"policy": {"sites": ["blocked.zem.test"]}})";
    auto up = MakeInNetns((*ns)->Name(), [&]() -> platform::Result<std::unique_ptr<Up>> {
        return std::make_unique<Up>(
            std::vector<std::string>{"--nic", fmt::format("tap:{}", tapName), "--root", root, "--network-answer", "allow"},
            true);
    });
    ASSERT_TRUE(up) << up.error().Message();
    ASSERT_TRUE((*up)->WaitWithin(R"(network: eth0: 10\.86\.0\.\d+/24)", 30s)) << (*up)->Output();
    // The service resolves the blocked site once the lease names the server.
    // It stores the answer as soon as it arrives, well before the first
    // client below has even started.
    ASSERT_TRUE(dns->get()->WaitForLog(R"((config|reply) blocked\.zem\.test is 10\.86\.0\.3)", 10s)) << dns->get()->Log();

    auto get = [&](const std::string& url) {
        Got g;
        auto p = PipedProcess::Start({ZEM_NET_PROGRAM, "--attach", (*up)->AttachPath(), "get", url},
                                     {"ZEM_NET_CACERT=" + caFile});
        if (!p) {
            g.Err = p.error().Message();
            return g;
        }
        auto status = (*p)->Finish(In(60s));
        g.Status = status ? *status : -1;
        g.Out = (*p)->Out();
        g.Err = (*p)->Err();
        return g;
    };
    Got open = get(fmt::format("https://open.zem.test:{}/page.txt", port));
    EXPECT_EQ(open.Status, 0) << open.Err;
    EXPECT_EQ(open.Out, "a page");

    struct Case {
        const char* Name;
        std::string URL;
        int Status;  // curl's: 6 no such host, 7 cannot connect
        std::string Says;
    };
    const Case cases[] = {
        {"by name", fmt::format("https://blocked.zem.test:{}/page.txt", port), 6, "blocked.zem.test"},
        {"by address", fmt::format("https://{}:{}/page.txt", blockedAddr, port), 7, "blocked by the network's rules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Got g = get(c.URL);
        EXPECT_EQ(g.Status, c.Status) << g.Err;
        EXPECT_EQ(g.Out, "");
        EXPECT_NE(g.Err.find(c.Says), std::string::npos) << g.Err;
    }
    // The open site still loads by its address too.
    Got again = get(fmt::format("https://{}:{}/page.txt", openAddr, port));
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(again.Out, "a page");
    EXPECT_EQ((*up)->Stop(), 0) << (*up)->Output();
}

}  // namespace
}  // namespace interop
