// The network program's "resolve" against dnsmasq behind TAP: the service
// takes its lease and name server from dnsmasq, answers names, "no such
// host", and answers both again from its cache once dnsmasq is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/testing/netns.h"
#include "tests/interop/dns_server.h"
#include "tests/interop/dnsmasq.h"
#include "tests/network/running_service.h"

namespace interop {
namespace {

using network::testing::RunningService;

TEST(NetworkResolve, AnswersFromTheServerAndThenFromTheCache) {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    if (::access(dnsmasqProgram, X_OK) != 0) GTEST_SKIP() << dnsmasqProgram << " is not installed";
    const std::string tap = fmt::format("zrs{}", ::getpid() % 100000);
    // Started first, so that its TAP interface exists to be moved.
    auto service = RunningService::Start({.Tap = tap});
    ASSERT_TRUE(service) << service.error().Message();
    auto ns = host::testing::Netns::Make("zrs");
    if (!ns) GTEST_SKIP() << "network namespaces unavailable: " << ns.error().Message();
    ASSERT_TRUE((*ns)->Adopt(tap, "10.79.0.1/24"));
    auto server = DNSServer::Start(**ns, tap,
                                   {
                                       "--dhcp-range=10.79.0.10,10.79.0.50,255.255.255.0,1h",
                                       "--dhcp-leasefile=/dev/null",
                                       "--local=/zem.test/",
                                       "--address=/site.zem.test/10.79.0.50",
                                       "--local-ttl=600",
                                   });
    ASSERT_TRUE(server) << server.error().Message();
    auto up = (*service)->Status().WaitUp(std::chrono::seconds(30));
    ASSERT_TRUE(up) << "no lease from dnsmasq: " << up.error().Message() << "\n" << (*server)->Log();
    auto client = (*service)->Connect(RunningService::Manifest("files", {"network"}));
    ASSERT_TRUE(client) << client.error().Message();

    auto resolveAll = [&](const char* when) {
        auto found = (*client)->Call(R"({"id":1,"op":"resolve","host":"WWW.site.zem.test."})", std::chrono::seconds(20));
        ASSERT_TRUE(found) << when << ": " << found.error().Message();
        EXPECT_NE(found->find("10.79.0.50"), std::string::npos) << when << ": " << *found;
        auto missing = (*client)->Call(R"({"id":2,"op":"resolve","host":"nowhere.zem.test"})", std::chrono::seconds(20));
        ASSERT_TRUE(missing) << when << ": " << missing.error().Message();
        EXPECT_NE(missing->find("no such host"), std::string::npos) << when << ": " << *missing;
    };
    resolveAll("from dnsmasq");
    server->reset();  // what follows can only come from the cache
    resolveAll("from the cache");
}

}  // namespace
}  // namespace interop
