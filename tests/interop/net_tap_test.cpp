// zem net end to end over TAP: each command boots a system of its own on a
// TAP device in a network namespace where dnsmasq leases the address and
// answers names, and Linux's own tools (nc, the kernel's TCP) are the peer.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/testing/netns.h"
#include "platform/http/testing/http_server.h"
#include "tests/interop/dns_server.h"
#include "tests/interop/dnsmasq.h"
#include "tests/interop/netns_thread.h"
#include "tests/interop/piped_process.h"

namespace interop {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Server;

constexpr const char* tapName = "znt0";
constexpr const char* linuxAddr = "10.85.0.1";
// One command: a system booted, a lease taken, the operation run, the
// system ended.
constexpr auto commandLimit = 60s;

// What every test shares: the namespace with the TAP interface and dnsmasq
// on it, and a folder for the booted systems' runtime files, so that no
// command attaches to a system this machine happens to run.
class ZemNetOverTap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
            skip_ = "needs root and /dev/net/tun";
            return;
        }
        if (::access(dnsmasqProgram, X_OK) != 0) {
            skip_ = fmt::format("{} is not installed", dnsmasqProgram);
            return;
        }
        if (host::testing::Run("nc -h").Output.find("-N") == std::string::npos) {
            skip_ = "nc with -N (netcat-openbsd) is not installed";
            return;
        }
        auto ns = host::testing::Netns::Make("znt");
        if (!ns) {
            skip_ = fmt::format("network namespaces unavailable: {}", ns.error().Message());
            return;
        }
        ns_ = std::move(*ns);
        // A TAP interface that outlives each command's system: it is made in
        // the namespace before dnsmasq binds to it, and every system opens it
        // by name from inside the namespace.
        for (const std::string& cmd : {fmt::format("ip tuntap add dev {} mode tap", tapName),
                                      fmt::format("ip addr add {}/24 dev {}", linuxAddr, tapName),
                                      fmt::format("ip link set {} up", tapName)}) {
            auto r = ns_->Exec(cmd);
            if (r.Status != 0) {
                setupError_ = fmt::format("{}: {}", cmd, r.Output);
                return;
            }
        }
        auto dns = DNSServer::Start(*ns_, tapName,
                                    {
                                        "--dhcp-range=10.85.0.10,10.85.0.250,255.255.255.0,1h",
                                        "--dhcp-leasefile=/dev/null",
                                        // Without it dnsmasq pings an address before it
                                        // offers it; the unanswered ping leaves Linux's
                                        // neighbour entry for that address failed, and a
                                        // connect from Linux soon after the lease fails
                                        // with "no route to host".
                                        "--no-ping",
                                        "--local=/zem.test/",
                                        fmt::format("--address=/peer.zem.test/{}", linuxAddr),
                                        fmt::format("--address=/linux.zem.test/{}", linuxAddr),
                                        fmt::format("--address=/web.zem.test/{}", linuxAddr),
                                    });
        if (!dns) {
            setupError_ = dns.error().Message();
            return;
        }
        dns_ = std::move(*dns);
        char dir[] = "/tmp/zem-net-tap-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            setupError_ = "mkdtemp failed";
            return;
        }
        runtimeDir_ = dir;
    }
    static void TearDownTestSuite() {
        dns_.reset();
        ns_.reset();
        if (!runtimeDir_.empty()) host::testing::Run(fmt::format("rm -rf {}", runtimeDir_));
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    // `zem net ARGS` in the namespace, booting its own system on the TAP device.
    static platform::Result<std::unique_ptr<PipedProcess>> zemNet(std::vector<std::string> args) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns_->Name(), ZEM_NET_PROGRAM, "--nic",
                                         fmt::format("tap:{}", tapName)};
        argv.insert(argv.end(), args.begin(), args.end());
        return PipedProcess::Start(argv, {"XDG_RUNTIME_DIR=" + runtimeDir_});
    }
    // A Linux command in the namespace.
    static platform::Result<std::unique_ptr<PipedProcess>> inNamespace(std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", ns_->Name()});
        return PipedProcess::Start(args);
    }
    // Standard error without the lines the booted system's services log
    // there ("network: ..."): the command's own messages.
    static std::string commandErr(const std::string& err) {
        std::string kept;
        for (size_t at = 0; at < err.size();) {
            size_t end = err.find('\n', at);
            end = end == std::string::npos ? err.size() : end + 1;
            if (!err.substr(at, end - at).starts_with("network: ")) kept += err.substr(at, end - at);
            at = end;
        }
        return kept;
    }
    // nc and zem net both end with status 0, each having received the
    // other's line: "from zem" and "from linux".
    static void bothEndedHavingExchanged(PipedProcess& nc, PipedProcess& zem) {
        auto ncStatus = nc.Finish(In(commandLimit));
        ASSERT_TRUE(ncStatus) << ncStatus.error().Message() << "\n" << nc.Err() << "\nLinux's sockets:\n"
                              << ns_->Exec("ss -tanio").Output;
        EXPECT_EQ(*ncStatus, 0) << nc.Err();
        EXPECT_EQ(nc.Out(), "from zem\n");
        auto zemStatus = zem.Finish(In(commandLimit));
        ASSERT_TRUE(zemStatus) << zemStatus.error().Message() << "\n" << zem.Err();
        EXPECT_EQ(*zemStatus, 0) << zem.Err();
        EXPECT_EQ(zem.Out(), "from linux\n");
    }
    // dnsmasq logged a query for `name` from an address it leased.
    static bool queried(const std::string& name) {
        return std::regex_search(dns_->Log(), std::regex(fmt::format("query\\[A\\] {} from 10\\.85\\.0\\.", name)));
    }

    static inline std::string skip_, setupError_, runtimeDir_;
    static inline std::unique_ptr<host::testing::Netns> ns_;
    static inline std::unique_ptr<DNSServer> dns_;
};

TEST_F(ZemNetOverTap, NamesResolveThroughDnsmasq) {
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Out;  // the whole standard output
        std::string Err;  // a pattern for standard error
        std::string Name;  // the name dnsmasq must have been asked for
    };
    const Case cases[] = {
        // The "resolve" op: the service's own resolver.
        {{"resolve", "peer.zem.test"}, 0, "peer.zem.test has address 10.85.0.1\n", "", "peer.zem.test"},
        {{"resolve", "nowhere.zem.test"}, 1, "", "zem net: resolve: nowhere\\.zem\\.test: .*no such host\n",
         "nowhere.zem.test"},
        // The client library's look-up: DNS messages carried by the "dns" op.
        {{"dial", "missing.zem.test", "7"}, 1, "",
         "nc: getaddrinfo for host \"missing\\.zem\\.test\" port 7: .*no such host\n", "missing.zem.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.Args, " ")));
        auto p = zemNet(c.Args);
        ASSERT_TRUE(p) << p.error().Message();
        auto status = (*p)->Finish(In(commandLimit));
        ASSERT_TRUE(status) << status.error().Message() << "\n" << (*p)->Err();
        EXPECT_EQ(*status, c.Status) << (*p)->Err();
        EXPECT_EQ((*p)->Out(), c.Out);
        EXPECT_TRUE(std::regex_match(commandErr((*p)->Err()), std::regex(c.Err))) << (*p)->Err();
        // The system took its lease, router and name server from dnsmasq.
        EXPECT_TRUE(std::regex_search((*p)->Err(), std::regex("network: eth0: 10\\.85\\.0\\.[0-9]+/24, gateway 10\\.85\\.0\\.1, "
                                                              "DNS \\[10\\.85\\.0\\.1\\]")))
            << (*p)->Err();
        EXPECT_TRUE(queried(c.Name)) << dns_->Log();
    }
}

// zem dials Linux by a name dnsmasq answers (a look-up through the "dns" op).
// Linux's input ends first, which half-closes the connection; zem reads
// Linux's data and end and still sends its own after that; a listening nc
// ends at the end of zem's stream, which comes once zem's input has ended.
TEST_F(ZemNetOverTap, DialTalksToLinuxNcBothWaysWithHalfClose) {
    auto nc = inNamespace({"nc", "-v", "-n", "-N", "-l", linuxAddr, "7001"});
    ASSERT_TRUE(nc) << nc.error().Message();
    auto listening = (*nc)->WaitForError("Listening on", In(10s));
    ASSERT_TRUE(listening) << listening.error().Message() << "\n" << (*nc)->Err();
    ASSERT_TRUE((*nc)->Write("from linux\n"));
    (*nc)->CloseInput();

    auto zem = zemNet({"dial", "linux.zem.test", "7001"});
    ASSERT_TRUE(zem) << zem.error().Message();
    auto arrived = (*zem)->WaitForOutput("from linux\n", In(commandLimit));
    ASSERT_TRUE(arrived) << arrived.error().Message() << "\nzem: " << (*zem)->Err() << "\nnc: " << (*nc)->Err();

    ASSERT_TRUE((*zem)->Write("from zem\n"));
    (*zem)->CloseInput();
    bothEndedHavingExchanged(**nc, **zem);
    EXPECT_TRUE(queried("linux.zem.test")) << dns_->Log();
}

// The command ends as soon as its side is done, and the system it booted
// with it: what the app wrote last must still reach the peer, whole and with
// its end.
TEST_F(ZemNetOverTap, DialDeliversEverythingItSendsAfterLinuxHalfCloses) {
    // Into a file, so that nc never waits for its output to be read.
    const std::string received = runtimeDir_ + "/received";
    auto nc = inNamespace({"sh", "-c", fmt::format("exec nc -v -n -N -l {} 7003 > {}", linuxAddr, received)});
    ASSERT_TRUE(nc) << nc.error().Message();
    auto listening = (*nc)->WaitForError("Listening on", In(10s));
    ASSERT_TRUE(listening) << listening.error().Message() << "\n" << (*nc)->Err();
    (*nc)->CloseInput();

    auto zem = zemNet({"dial", linuxAddr, "7003"});
    ASSERT_TRUE(zem) << zem.error().Message();
    auto connected = (*nc)->WaitForError("Connection received", In(commandLimit));
    ASSERT_TRUE(connected) << connected.error().Message() << "\nzem: " << (*zem)->Err();
    constexpr size_t payloadBytes = 200000;
    ASSERT_TRUE((*zem)->Write(std::string(payloadBytes, 'z')));
    (*zem)->CloseInput();
    auto zemStatus = (*zem)->Finish(In(commandLimit));
    ASSERT_TRUE(zemStatus) << zemStatus.error().Message() << "\n" << (*zem)->Err();
    EXPECT_EQ(*zemStatus, 0) << (*zem)->Err();
    auto ncStatus = (*nc)->Finish(In(20s));
    std::error_code ec;
    const auto got = std::filesystem::file_size(received, ec);
    ASSERT_TRUE(ncStatus) << ncStatus.error().Message() << "\nnc received so far: " << got
                          << "\nLinux's sockets:\n" << ns_->Exec("ss -tanio").Output;
    EXPECT_EQ(got, payloadBytes);
}

// Linux's nc dials zem's listener. zem's input ends first, which half-closes
// the connection; nc still sends after reading zem's data and end, and ends
// once its own input has ended; zem ends once it has read nc's data and end.
TEST_F(ZemNetOverTap, LinuxNcTalksToListenBothWaysWithHalfClose) {
    auto zem = zemNet({"listen", "7002"});
    ASSERT_TRUE(zem) << zem.error().Message();
    auto listening = (*zem)->WaitForError(":7002\n", In(commandLimit));
    ASSERT_TRUE(listening) << listening.error().Message() << "\n" << (*zem)->Err();
    std::smatch m;
    const std::string said = (*zem)->Err();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("Listening on (10\\.85\\.0\\.[0-9]+):7002\n"))) << said;
    const std::string zemAddr = m[1];
    ASSERT_TRUE((*zem)->Write("from zem\n"));
    (*zem)->CloseInput();

    auto nc = inNamespace({"nc", "-v", "-n", "-N", zemAddr, "7002"});
    ASSERT_TRUE(nc) << nc.error().Message();
    auto arrived = (*nc)->WaitForOutput("from zem\n", In(commandLimit));
    if (!arrived) (void)(*nc)->Finish(In(10s));
    ASSERT_TRUE(arrived) << arrived.error().Message() << "\nzem: " << (*zem)->Err() << "\nnc: " << (*nc)->Err();

    ASSERT_TRUE((*nc)->Write("from linux\n"));
    (*nc)->CloseInput();
    bothEndedHavingExchanged(**nc, **zem);
    EXPECT_TRUE(std::regex_search((*zem)->Err(), std::regex("Connection received on 10\\.85\\.0\\.1:[0-9]+\n")))
        << (*zem)->Err();
}

// The HTTP client's names go through the same look-up as dial's.
TEST_F(ZemNetOverTap, GetFetchesFromALinuxServerByName) {
    auto server = MakeInNetns(ns_->Name(), [] { return Server::Start(linuxAddr); });
    ASSERT_TRUE(server) << server.error().Message();
    const std::string page = "a page served from the namespace\n";
    (*server)->Handle("/page", [&](const auto&, int conn, const auto&) {
        Server::Respond(conn, "200 OK", {{"Content-Type", "text/plain"}}, page);
    });
    auto zem = zemNet({"get", fmt::format("http://web.zem.test:{}/page", (*server)->Port())});
    ASSERT_TRUE(zem) << zem.error().Message();
    auto status = (*zem)->Finish(In(commandLimit));
    ASSERT_TRUE(status) << status.error().Message() << "\n" << (*zem)->Err();
    EXPECT_EQ(*status, 0) << (*zem)->Err();
    EXPECT_EQ((*zem)->Out(), page);
    EXPECT_TRUE(commandErr((*zem)->Err()).starts_with(fmt::format("web.zem.test · 200 OK · {} bytes · not encrypted", page.size())))
        << (*zem)->Err();
    EXPECT_TRUE(queried("web.zem.test")) << dns_->Log();
}

}  // namespace
}  // namespace interop
