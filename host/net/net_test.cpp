// zem net end to end: the command against a system on the user-mode network,
// whose gateway 10.0.2.2 is this machine's loopback, where the peers run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/net/testing_child.h"
#include "host/up/system.h"
#include "platform/fd.h"
#include "platform/http/testing/http_server.h"
#include "platform/http/testing/tls_server.h"
#include "platform/random.h"

namespace host::net {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Server;
using testing::Ran;
using testing::Execute;

// Reduces a body to 64 hex digits, so that a failed comparison of two large files prints two short
// strings and not their contents.
std::string sha256(const std::string& bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits a byte, with a leading zero kept: 0x0a gives "0a". Without the padding, different
    // digests could print alike.
    for (unsigned i = 0; i < n; i++) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// Reads in binary, byte for byte. A file that cannot be opened gives an empty string, which then
// fails the caller's comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string gzip(const std::string& text) {
    // Zeroed because deflateInit2 reads the allocator fields: null there makes zlib use its own.
    z_stream z{};
    // 15 is the window size in bits; the 16 added to it selects a gzip header and trailer in place
    // of zlib's, as "Content-Encoding: gzip" requires.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Asked after the init, since the bound depends on the chosen settings. With this much room
    // one deflate call with Z_FINISH takes the whole input, so no loop is needed.
    std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort() {
    // The descriptor closes on return, which gives the port up again. The socket never listens, so
    // the number serves both for a forward to set up later and for a port that refuses
    // connections.
    platform::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 leaves the choice to the kernel; getsockname below reads back what it chose.
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// This machine's first IPv4 address that is not loopback: another host, as
// the system sees it through the user-mode network.
std::string otherHostAddress() {
    ifaddrs* list = nullptr;
    // A failed listing gives the same empty string as a machine with no such address, so callers
    // have one case to test.
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        // An interface may have no address at all, so the null check has to come before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        found = ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    }
    ::freeifaddrs(list);
    return found;
}

// A peer on the loopback that reads until the end of the stream, then
// answers with what it read and closes: only a half close gets an answer.
class EchoAfterEnd {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns: the kernel queues the connection until the thread accepts it.
    EchoAfterEnd() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_.Get(), 1);
        socklen_t len = sizeof a;
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // Takes a single connection; the thread ends once that one is answered.
            platform::Fd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Accept also fails when the destructor shuts the listener down with no client ever
            // seen.
            if (!c.Valid()) return;
            std::string got;
            char buf[4096];
            for (ssize_t n; (n = ::read(c.Get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
            // The prefix tells the peer's answer from a command that merely printed its own input.
            std::string answer = "got: " + got;
            (void)::write(c.Get(), answer.data(), answer.size());
        });
    }
    // The shutdown wakes a thread still blocked in accept; without it the join would wait forever
    // in a test whose client never connected.
    ~EchoAfterEnd() {
        ::shutdown(listener_.Get(), SHUT_RDWR);
        thread_.join();
    }
    uint16_t Port() const { return port_; }

private:
    platform::Fd listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// One system for every test: booted once, the user-mode device forwarding a
// loopback port to the system's listen port.
class ZemNet : public ::testing::Test {
protected:
    static constexpr uint16_t guestPort = 7000;

    static void SetUpTestSuite() {
        // Holds the system's root and its attach socket, and so must outlive the system.
        dir_ = std::make_unique<platform::http::testing::TempDir>(platform::http::testing::TempDir::Make().value());
        // Picked before the boot because the forward is part of the device's specification.
        hostPort_ = freePort();
        // With host port 40000 the text is "slirp,fwd=tcp:40000:7000": a connection to 40000 on
        // the loopback arrives at port 7000 in the system.
        up::Options o{.Nics = {wire::ParseNicSpec(fmt::format("slirp,fwd=tcp:{}:{}", hostPort_, guestPort)).value()},
                      .Root = dir_->Path(),
                      .FilesAnswer = "deny",
                      .NetworkAnswer = "allow",
                      .PrintStatus = false,
                      .AttachPath = dir_->Path() + "/up.sock",
                      .NetworkProgram = ZEM_NETWORK_PROGRAM,
                      .FilesProgram = ZEM_FILES_PROGRAM};
        auto s = up::System::Boot(o);
        ASSERT_TRUE(s) << s.error().Message();
        system_ = std::move(*s);
        // The tests count on a leased address, so none starts before there is one; 20 seconds
        // bound the wait.
        ASSERT_TRUE(system_->WaitUp(platform::After(20s))) << "no address leased";
    }
    static void TearDownTestSuite() {
        // The system goes first, while the directory with its root and socket still exists.
        system_.reset();
        dir_.reset();
    }

    // Turns {"info"} into the program's path, "--attach", the socket's path and "info". The option
    // must precede the command, because main stops reading options at the first word it does not
    // know.
    static std::vector<std::string> net(std::vector<std::string> args) {
        args.insert(args.begin(), {ZEM_NET_PROGRAM, "--attach", system_->AttachPath()});
        return args;
    }

    // Static because gtest makes a new fixture object for each test, while the system is shared by
    // them all.
    static inline std::unique_ptr<platform::http::testing::TempDir> dir_;
    static inline std::unique_ptr<up::System> system_;
    static inline uint16_t hostPort_ = 0;
};

TEST_F(ZemNet, InfoShowsTheLeasedInterface) {
    Ran r = Execute(net({"info"}));
    ASSERT_EQ(r.Status, 0) << r.Err;
    // regex_match must cover the whole output, so an extra or missing line fails too. The 17
    // characters of the mac are six pairs of digits and five colons.
    EXPECT_TRUE(std::regex_match(r.Out, std::regex("eth0: wired, mac [0-9a-f:]{17}, mtu 1500\n"
                                                   "    inet 10\\.0\\.2\\.15/24 \\(dhcp\\)\n"
                                                   "    gateway 10\\.0\\.2\\.2\n"
                                                   "    dns 10\\.0\\.2\\.3\n")))
        << r.Out;
}

TEST_F(ZemNet, ResolveAndPingOutputsAndExitStatuses) {
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Out;  // a pattern for the whole output
        std::string Err;  // a pattern for standard error
    };
    // A failed lookup is status 1 for resolve but 2 for ping. The last case never reaches ping:
    // main refuses the option before anything is launched, hence the "zem net:" prefix, and the
    // open end of the pattern takes in the usage text.
    const Case cases[] = {
        {{"resolve", "10.0.2.2"}, 0, "10\\.0\\.2\\.2 has address 10\\.0\\.2\\.2\n", ""},
        {{"resolve", "bad..name"}, 1, "", "zem net: resolve: bad\\.\\.name: .+\n"},
        {{"ping", "-c", "2", "10.0.2.2"},
         0,
         "PING 10\\.0\\.2\\.2 \\(10\\.0\\.2\\.2\\) 56\\(84\\) bytes of data\\.\n"
         "(64 bytes from 10\\.0\\.2\\.2: icmp_seq=[12] time=[0-9.]+ ms\n){2}\n"
         "--- 10\\.0\\.2\\.2 ping statistics ---\n"
         "2 packets transmitted, 2 received, 0% packet loss, time [0-9]+ms\n"
         "rtt min/avg/max/mdev = [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms\n",
         ""},
        {{"ping", "-c", "1", "bad..name"}, 2, "", "ping: bad\\.\\.name: .+\n"},
        {{"ping", "-x"}, 2, "", "zem net: unknown option -x\n(.|\n)*"},
    };
    for (const auto& c : cases) {
        Ran r = Execute(net(c.Args));
        // The message reads Args[1], so each case needs at least two words.
        EXPECT_EQ(r.Status, c.Status) << c.Args[0] << " " << c.Args[1] << ": " << r.Err;
        EXPECT_TRUE(std::regex_match(r.Out, std::regex(c.Out))) << r.Out;
        // An empty pattern matches only empty text, so "" in the table demands silence.
        EXPECT_TRUE(std::regex_match(r.Err, std::regex(c.Err))) << r.Err;
    }
}

// Runs `argv` with its standard output a pipe nobody reads (as under
// `| head -n 0`); its exit status, or 128 plus the signal, and its standard
// error.
Ran runWithClosedOutput(const std::vector<std::string>& argv) {
    int out[2], err[2];
    // Close-on-exec keeps the child from inheriting the pipe ends themselves; it gets only the
    // copies that dup2 makes below, which stay open across the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {-1, "", "no pipes"};
    ::close(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The pointers borrow from `argv`, which outlives the spawn; the list must end with a null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a path. The read end of the output
    // pipe is already closed here, so even the child's first write finds no reader.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Ran r{-1, "", ""};
    char buf[4096];
    // Reads to the end before waiting, so a child with much to say cannot block on a full pipe.
    // The end comes only because the parent has closed its own copy of the write end.
    for (ssize_t n; spawned == 0 && (n = ::read(err[0], buf, sizeof buf)) > 0;) r.Err.append(buf, size_t(n));
    ::close(err[0]);
    int status = 0;
    // SIGPIPE is 13 on Linux, so death by it gives 141. The status stays -1 if the spawn or the
    // wait failed.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid)
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Output closed under the command ends it quietly, with the status a shell
// shows for a tool that a closed pipe ended.
TEST_F(ZemNet, AClosedOutputEndsTheCommandQuietly) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"resolve", "10.0.2.2"}, {"info"}, {"ping", "-c", "1", "10.0.2.2"}}) {
        Ran r = runWithClosedOutput(net(args));
        // Holds whether the signal killed the program or it exited with that number itself, since
        // the helper folds both into one value.
        EXPECT_EQ(r.Status, 128 + SIGPIPE) << args[0] << ": " << r.Err;
        EXPECT_EQ(r.Err, "") << args[0];
    }
}

TEST_F(ZemNet, RememberedAnswersAreShownAndForgotten) {
    // Resolving asks for the network: the system's policy allows it, and the
    // service remembers the answer.
    ASSERT_EQ(Execute(net({"resolve", "10.0.2.2"})).Status, 0);
    Ran shown = Execute(net({"answers"}));
    ASSERT_EQ(shown.Status, 0) << shown.Err;
    // An exact match: "net" has to be the only answer the shared system remembers at this point.
    EXPECT_EQ(shown.Out, "net allowed\n");
    Ran forgot = Execute(net({"answers", "--forget", "net"}));
    ASSERT_EQ(forgot.Status, 0) << forgot.Err;
    EXPECT_EQ(forgot.Out, "forgot net's answer: it will be asked again\n");
    // Shows that forgetting removed the entry and did not just report it.
    EXPECT_EQ(Execute(net({"answers"})).Out, "no remembered answers\n");
    Ran unknown = Execute(net({"answers", "--forget", "nobody"}));
    EXPECT_EQ(unknown.Status, 1);
    EXPECT_EQ(unknown.Err, "zem net: answers: no remembered answer for \"nobody\"\n");
}

TEST_F(ZemNet, GetKeepsEveryByteOfALargeFile) {
    // 67108864 bytes, which SizeText divides by 1048576 to give the "64.0 MB" expected below.
    constexpr size_t transferSize = 64 << 20;
    std::string body(transferSize, '\0');
    // Random content makes a lost, repeated or swapped block change the digest; a uniform body
    // would hide a swap.
    platform::RandomBytes(std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
    auto server = Server::Start("127.0.0.1").value();
    // The handler refers to `body`, which is declared before the server and so is destroyed after
    // it.
    server->Handle("/big", [&](const auto&, int conn, const auto&) {
        Server::Respond(conn, "200 OK", {{"Content-Type", "application/octet-stream"}}, body);
    });
    const std::string file = dir_->Path() + "/big";
    Ran r = Execute(net({"get", fmt::format("http://10.0.2.2:{}/big", server->Port()), "-o", file}));
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(sha256(readFile(file)), sha256(body));
    // Anchored only at the end: the summary must come last, whatever standard error holds before
    // it.
    EXPECT_TRUE(std::regex_search(r.Err, std::regex("10\\.0\\.2\\.2 · 200 OK · 64\\.0 MB · not encrypted · [0-9]+\\.[0-9] s\n$")))
        << r.Err;
}

TEST_F(ZemNet, GetDecodesGzipAndFollowsARedirectToAnotherHost) {
    const std::string text = "a page that compresses well. " + std::string(10000, 'z');
    auto server = Server::Start("127.0.0.1").value();
    server->Handle("/gz", [&](const auto&, int conn, const auto&) {
        Server::Respond(conn, "200 OK", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, gzip(text));
    });
    Ran gz = Execute(net({"get", fmt::format("http://10.0.2.2:{}/gz", server->Port())}));
    ASSERT_EQ(gz.Status, 0) << gz.Err;
    // The plain text has to come out, so the body was decoded before it was printed.
    EXPECT_EQ(gz.Out, text);

    const std::string other = otherHostAddress();
    // The skip ends the test here, after the gzip half has already been checked.
    if (other.empty()) GTEST_SKIP() << "this machine has no address but loopback, so no other host to redirect to";
    auto target = Server::Start(other).value();
    target->Handle("/there", [](const auto&, int conn, const auto&) { Server::Respond(conn, "200 OK", {}, "arrived"); });
    server->Handle("/away", [&](const auto&, int conn, const auto&) {
        Server::Respond(conn, "302 Found", {{"Location", fmt::format("http://{}:{}/there", other, target->Port())}}, "");
    });
    Ran moved = Execute(net({"get", fmt::format("http://10.0.2.2:{}/away", server->Port())}));
    ASSERT_EQ(moved.Status, 0) << moved.Err;
    EXPECT_EQ(moved.Out, "arrived");
    // The summary names the host that answered last, not the one asked first. "arrived" has 7
    // bytes, under the 1024 where SizeText changes to KB.
    EXPECT_TRUE(moved.Err.starts_with(other + " · 200 OK · 7 bytes · not encrypted")) << moved.Err;
}

// The server keeps its connection open: the app ends only because closing
// the stream ends the relay task's read on it.
TEST_F(ZemNet, GetOverHTTP2TrustsTheRootsGivenAndNoOthers) {
    namespace t = platform::http::testing;
    if (!t::Installed("nghttpd") || !t::Installed("openssl")) GTEST_SKIP() << "nghttpd or openssl missing";
    auto dir = t::TempDir::Make().value();
    auto ca = t::LocalCA::Make(dir.Path(), "Zem test root").value();
    // Issued for the very address in the URL, because a certificate must match the host asked for
    // as well as chain to a trusted root.
    auto pair = ca.Issue("server", {"10.0.2.2"}).value();
    const std::string docroot = dir.Path() + "/www";
    std::filesystem::create_directories(docroot);
    // The temporary stream closes at the end of the statement, so the page is written out before
    // the server starts.
    std::ofstream(docroot + "/page.txt") << "over TLS";
    std::ofstream(dir.Path() + "/ca.pem") << ca.CertPEM();
    auto server = t::StartNghttpd(docroot, pair).value();
    const std::string url = fmt::format("https://10.0.2.2:{}/page.txt", server->Port());

    // The variable is set for this child alone, so the run below starts without the test root.
    Ran trusted = Execute(net({"get", url}), "", {"ZEM_NET_CACERT=" + dir.Path() + "/ca.pem"});
    ASSERT_EQ(trusted.Status, 0) << trusted.Err;
    EXPECT_EQ(trusted.Out, "over TLS");
    EXPECT_TRUE(trusted.Err.starts_with("10.0.2.2 · 200 OK · 8 bytes · encrypted · ")) << trusted.Err;

    // Same server and URL, with only the root left out. The empty output shows that no part of the
    // page is printed when trust fails.
    Ran untrusted = Execute(net({"get", url}));
    EXPECT_EQ(untrusted.Status, 35) << untrusted.Err;
    EXPECT_EQ(untrusted.Out, "");
}

TEST_F(ZemNet, DialSendsInputThenHalfClosesAndPrintsTheAnswer) {
    // This peer stays silent until its input ends, so an answer proves that the command closed its
    // sending side and went on reading.
    EchoAfterEnd peer;
    Ran r = Execute(net({"dial", "10.0.2.2", std::to_string(peer.Port())}), "hello from zem\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "got: hello from zem\n");

    // Nothing listens on a port freePort has just given up, so the connection is refused.
    Ran refused = Execute(net({"dial", "10.0.2.2", std::to_string(freePort())}));
    EXPECT_EQ(refused.Status, 1);
    EXPECT_TRUE(refused.Err.starts_with("nc: connect to 10.0.2.2 port")) << refused.Err;
}

TEST_F(ZemNet, ListenTakesAConnectionAndHalfClosesBothWays) {
    // Run as a Child and not through Execute, because the test must connect while the command is
    // still running.
    testing::Child listener(net({"listen", std::to_string(guestPort)}), "from zem\n");
    // Connecting before the command listens could fail, so its own message is the signal to go on.
    ASSERT_TRUE(listener.WaitForError("Listening on", 10s)) << listener.Err();

    platform::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Goes to the forwarded loopback port, which leads to guestPort inside the system.
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(hostPort_), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string sent = "from linux\n";
    ASSERT_EQ(::write(c.Get(), sent.data(), sent.size()), ssize_t(sent.size()));
    ::shutdown(c.Get(), SHUT_WR);
    // Our sending side is already closed, so what arrives now shows that the command still sends
    // after its peer's end; the loop stops when it closes its side too.
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(c.Get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));

    EXPECT_EQ(got, "from zem\n");
    // Finish collects the remaining output, so it has to run before Out() is compared.
    EXPECT_EQ(listener.Finish(), 0) << listener.Err();
    EXPECT_EQ(listener.Out(), sent);
}

// Uses neither the fixture nor "--attach", so the command is given no system to join.
TEST(ZemNetAlone, BootsASystemOfItsOwnWhenNoneRuns) {
    auto dir = platform::http::testing::TempDir::Make().value();
    Ran r = Execute({ZEM_NET_PROGRAM, "info"}, "", {"XDG_RUNTIME_DIR=" + dir.Path()});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(r.Out.find("inet 10.0.2.15/24 (dhcp)") != std::string::npos) << r.Out;
}

}  // namespace
}  // namespace host::net
