// The request protocol, permissions and questions of the real `network`
// program, driven over its channels with a user-mode network device behind
// it and the test answering as the compositor.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/network/service.h"
#include "tests/network/running_service.h"
#include "sdk/network/frames.h"
#include "sdk/zem/channel.h"
#include "platform/json.h"

namespace network::testing {

using namespace std::chrono_literals;

namespace {

using platform::json::Unmarshal;

const char* denied = "permission denied: not allowed to use the network";

// A listening TCP socket on the host's loopback, which the user-mode
// network's gateway 10.0.2.2 leads to.
struct HostListener {
    int FD = -1;
    uint16_t Port = 0;
    HostListener() {
        FD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        ::bind(FD, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FD, 8);
        socklen_t n = sizeof a;
        ::getsockname(FD, reinterpret_cast<sockaddr*>(&a), &n);
        Port = ntohs(a.sin_port);
    }
    ~HostListener() { ::close(FD); }
};

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = RunningService::Start();
        ASSERT_TRUE(s) << s.error().Message();
        service_ = std::move(*s);
        auto up = service_->Status().WaitUp();
        ASSERT_TRUE(up) << "no lease: " << up.error().Message();
    }
    std::unique_ptr<Client> connect(std::string_view name, std::vector<std::string> perms,
                                    std::string_view title = "") {
        auto c = service_->Connect(RunningService::Manifest(name, std::move(perms), title));
        EXPECT_TRUE(c) << c.error().Message();
        return c ? std::move(*c) : nullptr;
    }
    // Sends the request and returns the reply's text, or the failure.
    static std::string call(Client& c, std::string_view json) {
        auto r = c.Call(json);
        return r ? *r : "failed: " + r.error().Message();
    }
    std::unique_ptr<RunningService> service_;
};

TEST_F(Requests, EveryOpRepliesWithItsExactText) {
    auto c = connect("tester", {"network", "network-settings"}, "Tester");
    // The first request that needs the network asks the user once.
    std::string reason = "  to\t\ttest\n" + std::string(500, 'x');
    ASSERT_TRUE(c->Send(fmt::format(R"({{"id":100,"op":"ask","reason":{}}})", platform::json::Marshal(reason))));
    auto q = service_->Status().NextQuestion();
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->App, "Tester");
    // White space collapsed, cut to 157 bytes and marked.
    EXPECT_EQ(q->Why, ("to test " + std::string(500, 'x')).substr(0, 157) + "…");
    ASSERT_TRUE(service_->Status().Reply(q->ID, true));
    auto asked = c->Next();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Text, R"({"id":100})");

    std::string info = fmt::format(
        R"({{"id":1,"info":{{"up":true,"name":"eth0","kind":"wired","mac":"{}","mtu":1500,"addr":"10.0.2.15/24",)"
        R"("gateway":"10.0.2.2","dns":["10.0.2.3"],"from":"dhcp"}}}})",
        service_->MAC());
    struct Case {
        std::string Request, Reply;
    } cases[] = {
        {R"({"id":1,"op":"info"})", info},
        {R"({"id":2,"op":"resolve","host":"10.0.2.2"})", R"({"id":2,"addrs":["10.0.2.2"]})"},
        {R"({"id":3,"op":"resolve","host":"no..such"})", R"({"id":3,"error":"not a valid name"})"},
        {R"({"id":4,"op":"ping","host":"no..such"})", R"({"id":4,"error":"not a valid name"})"},
        {R"({"id":5,"op":"Info"})", R"({"id":5,"error":"unknown request Info"})"},
        {R"({"id":6,"op":"settings"})", R"({"id":6,"settings":{"policy":{},"apps":{"tester":true}}})"},
        {R"({"id":7,"op":"set-settings"})", R"({"id":7,"error":"no settings"})"},
        {R"({"id":9,"op":"settings"})",
         R"({"id":9,"settings":{"policy":{"sites":["ads.example"]},"apps":{"tester":true}}})"},
        {R"({"id":10,"op":"ask"})", R"({"id":10})"},
        {R"({"id":11,"op":"dial","network":"sctp","host":"10.0.2.2","port":80})",
         R"({"id":11,"error":"can't dial \"sctp\""})"},
        {R"({"id":12,"op":"dial","network":"tcp","host":"10.0.2.2","port":70000})",
         R"({"id":12,"error":"not a port: 70000"})"},
        {R"({"id":4294967295,"op":""})", R"({"id":4294967295,"error":"unknown request "})"},
    };
    for (const auto& k : cases) {
        // Nobody serves files here: new settings apply but cannot be kept.
        if (k.Request == R"({"id":9,"op":"settings"})") {
            EXPECT_TRUE(call(*c, R"({"id":8,"op":"set-settings","settings":{"policy":{"sites":["ads.example"]},)"
                                 R"("apps":{"tester":true}}})")
                            .starts_with(R"({"id":8,"error":"applied, but not kept: )"));
        }
        EXPECT_EQ(call(*c, k.Request), k.Reply) << k.Request;
    }
}

TEST_F(Requests, PingsAndSocketsReachTheNetwork) {
    auto c = connect("files", {"network"});  // a system service: no question
    auto pinged = Unmarshal<Reply>(call(*c, R"({"id":1,"op":"ping","host":"10.0.2.2","seq":1,"size":5000})"));
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->Error, "");
    EXPECT_GT(pinged->RTT, 0);
    EXPECT_EQ(pinged->Addrs, std::vector<std::string>{"10.0.2.2"});

    HostListener host;
    ASSERT_TRUE(c->Send(fmt::format(R"({{"id":2,"op":"dial","network":"tcp","host":"10.0.2.2","port":{}}})",
                                    host.Port)));
    auto dialled = c->Next();
    ASSERT_TRUE(dialled) << dialled.error().Message();
    auto r = Unmarshal<Reply>(dialled->Text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Error, "") << dialled->Text;
    EXPECT_EQ(r->Remote, fmt::format("10.0.2.2:{}", host.Port));
    EXPECT_TRUE(r->Local.starts_with("10.0.2.15:")) << r->Local;
    EXPECT_TRUE(dialled->Handle) << "no socket channel came with the reply";

    ASSERT_TRUE(c->Send(R"({"id":3,"op":"listen","network":"tcp","port":8080})"));
    auto listening = c->Next();
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->Text, R"({"id":3,"local":"10.0.2.15:8080"})");
    EXPECT_TRUE(listening->Handle);
}

// A dial that nobody answers replies the time-out's text once its own time
// is up. The host's listener has a full queue, so the user-mode network's
// connection to it stays unfinished and the dial's SYN unanswered.
TEST_F(Requests, ADialNobodyAnswersEndsAtItsTimeLimit) {
    auto c = connect("files", {"network"});
    HostListener host;
    ASSERT_EQ(::listen(host.FD, 0), 0);
    int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(host.Port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = c->Call(fmt::format(R"({{"id":1,"op":"dial","network":"tcp","host":"10.0.2.2","port":{},)"
                                 R"("timeout":1000000000}})",
                                 host.Port));
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(queued);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, R"({"id":1,"error":"no reply"})");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s) << "the dial waited longer than it asked";
}

TEST_F(Requests, TheManifestDecidesWhoMayUseTheNetwork) {
    auto plain = connect("notes", {});
    struct Case {
        std::string Request, Reply;
    } refused[] = {
        {R"({"id":1,"op":"resolve","host":"10.0.2.2"})", fmt::format(R"({{"id":1,"error":"{}"}})", denied)},
        {R"({"id":2,"op":"ping","host":"10.0.2.2"})", fmt::format(R"({{"id":2,"error":"{}"}})", denied)},
        {R"({"id":3,"op":"ask"})", fmt::format(R"({{"id":3,"error":"{}"}})", denied)},
        {R"({"id":4,"op":"dns","query":"AAE="})", fmt::format(R"({{"id":4,"error":"{}"}})", denied)},
        {R"({"id":5,"op":"dial","network":"tcp","host":"10.0.2.2","port":80})",
         fmt::format(R"({{"id":5,"error":"{}"}})", denied)},
        {R"({"id":6,"op":"listen","network":"tcp","port":80})", fmt::format(R"({{"id":6,"error":"{}"}})", denied)},
        {R"({"id":7,"op":"settings"})", R"({"id":7,"error":"this app may not see or change the network's settings"})"},
        {R"({"id":8,"op":"set-settings","settings":{"policy":{"off":true}}})",
         R"({"id":8,"error":"this app may not see or change the network's settings"})"},
    };
    for (const auto& k : refused) EXPECT_EQ(call(*plain, k.Request), k.Reply) << k.Request;
    // "info" needs no permission.
    auto info = Unmarshal<Reply>(call(*plain, R"({"id":9,"op":"info"})"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Error, "");
    ASSERT_TRUE(info->Info);
    EXPECT_TRUE(info->Info->Up);

    // A system service that declares "network" passes without a question.
    auto apps = connect("apps", {"network"});
    EXPECT_EQ(call(*apps, R"({"id":1,"op":"ask"})"), R"({"id":1})");
    EXPECT_TRUE(service_->Status().QueuedQuestions().empty());
}

TEST_F(Requests, ConcurrentRequestsOfOneAppAskOnceAndShareTheAnswer) {
    auto c = connect("chat", {"network"}, "Chat");
    ASSERT_TRUE(c->Send(R"({"id":1,"op":"ask","reason":"chatting"})"));
    ASSERT_TRUE(c->Send(R"({"id":2,"op":"dial","network":"tcp","host":"10.0.2.2","port":9})"));
    ASSERT_TRUE(c->Send(R"({"id":3,"op":"resolve","host":"10.0.2.2"})"));
    auto q = service_->Status().NextQuestion();
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->App, "Chat");
    // Whichever request came first asked: with its reason, or none.
    if (!q->Why.empty()) EXPECT_EQ(q->Why, "chatting");

    // An answer to a question never asked wakes nobody.
    ASSERT_TRUE(service_->Status().Reply(q->ID + 100, true));
    ASSERT_TRUE(service_->Status().Reply(q->ID, false));
    std::set<uint32_t> ids;
    for (int n = 0; n < 3; n++) {
        auto m = c->Next();
        ASSERT_TRUE(m) << "reply " << n << ": " << m.error().Message();
        auto r = Unmarshal<Reply>(m->Text);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Error, denied) << m->Text;
        ids.insert(r->ID);
    }
    EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 3}));
    // Every decision was made before its reply left: a second question
    // would be on the status channel by now.
    EXPECT_TRUE(service_->Status().QueuedQuestions().empty());

    // The refusal is remembered: no question again.
    EXPECT_EQ(call(*c, R"({"id":4,"op":"ask"})"), fmt::format(R"({{"id":4,"error":"{}"}})", denied));
    EXPECT_TRUE(service_->Status().QueuedQuestions().empty());
}

TEST_F(Requests, AQuestionThatCanNoLongerBeAnsweredIsARefusalNotRemembered) {
    auto c = connect("mail", {"network"});
    ASSERT_TRUE(c->Send(R"({"id":1,"op":"ask"})"));
    auto q = service_->Status().NextQuestion();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->App, "mail");  // the title defaults to the name
    service_->Status().Close();
    auto m = c->Next();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Text, fmt::format(R"({{"id":1,"error":"{}"}})", denied));
    EXPECT_EQ(call(*c, R"({"id":3,"op":"ask"})"), fmt::format(R"({{"id":3,"error":"{}"}})", denied));
}

TEST_F(Requests, RepliesLeaveAsRequestsFinishAndJunkGetsNone) {
    auto c = connect("compositor", {"network"});
    // No one answers for this address: the ping waits for its whole time.
    ASSERT_TRUE(c->Send(R"({"id":1,"op":"ping","host":"10.0.2.99","timeout":1000000000})"));
    for (const char* junk : {"not json", "{", "[1]", R"({"id":"x","op":"info"})"})
        ASSERT_TRUE(c->Send(junk)) << junk;
    ASSERT_TRUE(c->Send(R"({"id":2,"op":"info"})"));
    auto first = c->Next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Text.starts_with(R"({"id":2,"info":)")) << first->Text;
    auto second = c->Next();
    ASSERT_TRUE(second);
    auto r = Unmarshal<Reply>(second->Text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ID, 1u);
    EXPECT_NE(r->Error, "") << second->Text;
    // Junk written before the ping's reply got no reply of its own.
    EXPECT_FALSE(c->Next(0ms));
}

// Reads replies until `count` have come; the ids seen, each once.
std::set<uint32_t> readReplies(Client& c, size_t count) {
    std::set<uint32_t> ids;
    for (size_t n = 0; n < count; n++) {
        auto m = c.Next(5s);
        if (!m) {
            ADD_FAILURE() << "reply " << n << " of " << count << ": " << m.error().Message();
            break;
        }
        auto r = Unmarshal<Reply>(m->Text);
        EXPECT_TRUE(r && r->Error.empty()) << m->Text;
        if (r) EXPECT_TRUE(ids.insert(r->ID).second) << "a second reply to " << r->ID;
    }
    return ids;
}

std::set<uint32_t> idsUpTo(uint32_t n) {
    std::set<uint32_t> ids;
    for (uint32_t id = 1; id <= n; id++) ids.insert(id);
    return ids;
}

// Replies that do not fit the client's channel wait for it to read: none is
// lost. A client that never reads stops being served once its waiting
// replies reach their bound (its own writes then find the channel full),
// while every other client is served as usual; once it reads, everything it
// managed to send is answered.
TEST_F(Requests, EveryRequestSentBeforeReadingGetsItsReply) {
    auto c = connect("compositor", {});
    const auto info = [](uint32_t id) { return fmt::format(R"({{"id":{},"op":"info"}})", id); };
    constexpr uint32_t batch = 1000;  // far more replies than the channel holds
    for (uint32_t id = 1; id <= batch; id++) ASSERT_TRUE(zem::WriteMsgWait(c->Handle(), info(id), {}));
    EXPECT_EQ(readReplies(*c, batch), idsUpTo(batch));

    // Without reading, until the service stops taking requests. A service
    // that took them all would hold every reply.
    constexpr uint32_t most = 50000;
    uint32_t sent = 0;
    bool held = false;
    while (!held && sent < most) {
        auto w = zem::Write(c->Handle(), info(sent + 1));
        if (w) {
            sent++;
            continue;
        }
        ASSERT_TRUE(w.error().Is(zem::ErrShouldWait)) << w.error().Message();
        auto room = zem::Wait(c->Handle(), zem::SigWritable, std::chrono::nanoseconds(1s).count());
        held = !room && room.error().Is(zem::ErrTimedOut);
    }
    EXPECT_TRUE(held) << "the service took " << sent << " requests whose replies nobody read";

    auto other = connect("files", {});
    auto r = Unmarshal<Reply>(call(*other, info(7)));
    EXPECT_TRUE(r && r->Info && r->Info->Up) << "another client was held up";

    EXPECT_EQ(readReplies(*c, sent), idsUpTo(sent));
    EXPECT_FALSE(c->Next(0ms)) << "more replies than requests";
    EXPECT_TRUE(call(*c, info(sent + 1)).starts_with(fmt::format(R"({{"id":{},"info":)", sent + 1)));
}

// The service's threads, read from /proc.
size_t threadsOf(pid_t pid) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) n += e.exists();
    return n;
}

// Questions nobody answers hold their "ask" requests in flight. One client
// with more of them than its bound is no longer read (its sends wait, as on
// any full channel) and costs the service no more tasks than the bound; it
// never ends the service, and every other client is served meanwhile.
TEST_F(Requests, AClientsRequestsInFlightAreBoundedAndItsSendsWait) {
    auto watcher = connect("files", {});
    ASSERT_TRUE(call(*watcher, R"({"id":1,"op":"info"})").starts_with(R"({"id":1,"info":)"));
    const size_t threadsBefore = threadsOf(service_->Pid());

    auto greedy = connect("greedy", {"network"});
    constexpr uint32_t most = 5000;
    uint32_t sent = 0;
    bool held = false;
    while (!held && sent < most) {
        auto w = zem::Write(greedy->Handle(), fmt::format(R"({{"id":{},"op":"ask"}})", sent + 1));
        if (w) {
            sent++;
            continue;
        }
        ASSERT_TRUE(w.error().Is(zem::ErrShouldWait)) << w.error().Message();
        auto room = zem::Wait(greedy->Handle(), zem::SigWritable, std::chrono::nanoseconds(1s).count());
        held = !room && room.error().Is(zem::ErrTimedOut);
    }
    EXPECT_TRUE(held) << "the service took all " << sent << " requests at once";
    EXPECT_LE(threadsOf(service_->Pid()), threadsBefore + service::clientRequests + 8);
    EXPECT_TRUE(call(*watcher, R"({"id":2,"op":"info"})").starts_with(R"({"id":2,"info":)"));

    // Answered, every request the client managed to send gets its reply.
    auto q = service_->Status().NextQuestion();
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(service_->Status().Reply(q->ID, false));
    for (uint32_t n = 0; n < sent; n++) {
        auto m = greedy->Next(5s);
        ASSERT_TRUE(m) << "reply " << n << " of " << sent << ": " << m.error().Message();
        ASSERT_NE(m->Text.find(denied), std::string::npos) << m->Text;
    }
}

// Past the requests the whole service works on at once, a request is
// refused at once with its own error, whichever client sent it; the
// requests taken before are answered as usual.
TEST_F(Requests, TheServicesRequestsInFlightAreBoundedForAllClients) {
    const std::string busy = R"("error":"network: too many requests in flight in the network service")";
    // Each client: asks that wait for their question, then an "info" whose
    // reply shows that the client's asks before it were all taken or refused.
    constexpr uint32_t asks = service::clientRequests - 1, infoID = 1000;
    constexpr size_t clients = service::serviceRequests / asks + 1;
    std::vector<std::unique_ptr<Client>> apps;
    std::vector<uint32_t> taken;
    size_t refused = 0;
    for (size_t k = 0; k < clients; k++) {
        apps.push_back(connect(fmt::format("greedy{}", k), {"network"}));
        Client& c = *apps.back();
        for (uint32_t id = 1; id <= asks; id++)
            ASSERT_TRUE(c.Send(fmt::format(R"({{"id":{},"op":"ask"}})", id)));
        ASSERT_TRUE(c.Send(fmt::format(R"({{"id":{},"op":"info"}})", infoID)));
        uint32_t busyAsks = 0;
        for (;;) {
            auto m = c.Next(5s);
            ASSERT_TRUE(m) << "client " << k << ": " << m.error().Message();
            if (m->Text.starts_with(fmt::format(R"({{"id":{},)", infoID))) break;
            EXPECT_NE(m->Text.find(busy), std::string::npos) << m->Text;
            busyAsks++;
        }
        taken.push_back(asks - busyAsks);
        refused += busyAsks;
    }
    EXPECT_EQ(refused, clients * asks - service::serviceRequests);
    // The last client found the service full: its info was refused too.
    EXPECT_EQ(call(*apps.back(), R"({"id":1,"op":"info"})"), "{\"id\":1," + busy + "}");

    // Refused, every request in flight replies and gives its slot back.
    for (size_t k = 0; k < clients; k++) {
        if (taken[k] == 0) continue;
        auto q = service_->Status().NextQuestion();
        ASSERT_TRUE(q) << q.error().Message();
        ASSERT_TRUE(service_->Status().Reply(q->ID, false));
    }
    for (size_t k = 0; k < clients; k++)
        for (uint32_t n = 0; n < taken[k]; n++) {
            auto m = apps[k]->Next(5s);
            ASSERT_TRUE(m) << "client " << k << ", reply " << n << ": " << m.error().Message();
            EXPECT_NE(m->Text.find(denied), std::string::npos) << m->Text;
        }
    EXPECT_TRUE(call(*apps.back(), R"({"id":2,"op":"info"})").starts_with(R"({"id":2,"info":)"));
}

// An app that opens sockets and never uses them is refused past its bounds,
// whichever of its connections asks, while other apps go on opening theirs.
// UDP sockets reserve little and meet the bound on sockets; TCP streams
// reserve their buffers and meet the bound on bytes first.
TEST_F(Requests, AnAppsSocketsAreBoundedInNumberAndBufferedBytes) {
    const std::string tooMany = R"("error":"network: too many sockets open for this app")";
    const std::string tooMuch = R"("error":"network: this app's sockets hold too many buffered bytes")";
    // Opens sockets until one is refused; their client ends and the refusal.
    const auto openUntilRefused = [](Client& c, const std::string& request, std::vector<zem::OwnedHandle>& held) {
        for (uint32_t id = 1; id <= 1000; id++) {
            auto m = c.Next(0ms);  // nothing may be waiting
            EXPECT_FALSE(m) << m->Text;
            auto sent = c.Send(fmt::format(fmt::runtime(request), id));
            EXPECT_TRUE(sent) << sent.error().Message();
            auto reply = c.Next(20s);
            if (!reply) return "failed: " + reply.error().Message();
            if (!reply->Handle) return reply->Text;
            held.push_back(std::move(reply->Handle));
        }
        return std::string("never refused");
    };

    auto datagramApp = connect("files", {"network"});
    std::vector<zem::OwnedHandle> datagramSockets;
    std::string refused = openUntilRefused(*datagramApp, R"({{"id":{},"op":"listen","network":"udp"}})", datagramSockets);
    EXPECT_EQ(refused, fmt::format(R"({{"id":{},{}}})", datagramSockets.size() + 1, tooMany));
    EXPECT_EQ(datagramSockets.size(), 256u);
    auto again = connect("files", {"network"});  // the same app on another connection
    EXPECT_EQ(call(*again, R"({"id":1,"op":"listen","network":"tcp","port":7000})"), "{\"id\":1," + tooMany + "}");

    HostListener host;
    ASSERT_EQ(::listen(host.FD, 1024), 0);  // room for every connection, never accepted
    auto streamApp = connect("apps", {"network"});
    std::vector<zem::OwnedHandle> streams;
    const std::string dial =
        R"({{"id":{},"op":"dial","network":"tcp","host":"10.0.2.2","port":)" + std::to_string(host.Port) + "}}";
    refused = openUntilRefused(*streamApp, dial, streams);
    EXPECT_EQ(refused, fmt::format(R"({{"id":{},{}}})", streams.size() + 1, tooMuch));
    EXPECT_GE(streams.size(), 200u);
    EXPECT_LT(streams.size(), 256u);
}

// An app's name is its own to choose: apps under new names each take up to
// their own bound until the whole service's is met, past which every app is
// refused with the service's error; the sockets already open stay.
TEST_F(Requests, TheServicesSocketsAreBoundedWhateverTheAppsAreCalled) {
    const auto listen = [](uint32_t id) { return fmt::format(R"({{"id":{},"op":"listen","network":"udp"}})", id); };
    std::vector<std::unique_ptr<Client>> apps;
    std::vector<zem::OwnedHandle> sockets;
    std::string refused;
    for (int k = 0; refused.empty() && k < 12; k++) {
        apps.push_back(connect(fmt::format("name{}", k), {"network"}));
        Client& c = *apps.back();
        for (uint32_t id = 1; id <= service::appSockets && refused.empty(); id++) {
            ASSERT_TRUE(c.Send(listen(id)));
            if (id == 1) {  // each new app is asked about once
                auto q = service_->Status().NextQuestion();
                ASSERT_TRUE(q) << q.error().Message();
                ASSERT_TRUE(service_->Status().Reply(q->ID, true));
            }
            auto reply = c.Next(20s);
            ASSERT_TRUE(reply) << reply.error().Message();
            if (reply->Handle)
                sockets.push_back(std::move(reply->Handle));
            else
                refused = reply->Text;
        }
    }
    // Datagram sockets reserve their queues: the bytes of the whole are met
    // before its number of sockets.
    EXPECT_LE(sockets.size(), service::serviceSockets);
    EXPECT_GT(sockets.size(), 3 * service::appSockets);
    const std::string tooMuch = R"("error":"network: the network service's sockets hold too many buffered bytes"})";
    EXPECT_TRUE(refused.ends_with(tooMuch)) << refused;

    // A new app is refused too.
    auto late = connect("late", {"network"});
    ASSERT_TRUE(late->Send(listen(1)));
    auto q = service_->Status().NextQuestion();
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(service_->Status().Reply(q->ID, true));
    auto reply = late->Next(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Text, R"({"id":1,)" + tooMuch);
}

TEST_F(Requests, ConnectionMessagesWithoutAClientOrAManifestAreDropped) {
    ASSERT_TRUE(zem::Write(service_->Connections(), RunningService::Manifest("lost", {"network"})));
    auto bad = service_->Connect(R"({"name":"x","permissions":["flying"]})");
    ASSERT_TRUE(bad);
    auto closed = (*bad)->Next();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(zem::ErrPeerClosed)) << closed.error().Message();
    // The loop goes on.
    auto good = connect("compositor", {});
    EXPECT_EQ(call(*good, R"({"id":1,"op":"ask"})"), fmt::format(R"({{"id":1,"error":"{}"}})", denied));
}

// A free port on the host's loopback, for a forward into the user-mode
// network.
uint16_t freeLoopbackPort() {
    HostListener probe;
    return probe.Port;
}

// Reads a host socket until its end (or a 20 s silence) into `out`; false
// unless the peer ended the stream cleanly.
bool readToEnd(int fd, std::string& out) {
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return n == 0;
        out.append(buf.data(), size_t(n));
    }
}

// An app writes a stream to a host peer, on a connection it dialled or one
// its listener accepted, then ends with everything it holds, and the service
// is told to end right after: all it wrote still arrives, with the end of the
// stream, before the service's process goes.
TEST(Ending, WhatAnAppWroteLastArrivesOnDialledAndAcceptedConnections) {
    constexpr uint16_t guestPort = 9000;
    const std::string sent = [] {
        std::string s(2 << 20, '\0');
        for (size_t i = 0; i < s.size(); i++) s[i] = char(i * 131 + (i >> 12));
        return s;
    }();
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "dialled");
        const uint16_t hostPort = freeLoopbackPort();
        auto s = RunningService::Start({.Forwards = {{.HostPort = hostPort, .GuestPort = guestPort}}});
        ASSERT_TRUE(s) << s.error().Message();
        ASSERT_TRUE((*s)->Status().WaitUp());
        auto app = (*s)->Connect(RunningService::Manifest("files", {"network"}));  // asks nobody
        ASSERT_TRUE(app);

        HostListener host;
        int peer = -1;
        std::unique_ptr<Client> listener;  // the listener's channel
        zem::OwnedHandle stream;
        if (accepted) {
            ASSERT_TRUE((*app)->Send(fmt::format(R"({{"id":1,"op":"listen","network":"tcp","port":{}}})", guestPort)));
            auto reply = (*app)->Next();
            ASSERT_TRUE(reply && reply->Handle) << (reply ? reply->Text : reply.error().Message());
            listener = std::make_unique<Client>(std::move(reply->Handle));
            peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(hostPort), .sin_addr = {htonl(INADDR_LOOPBACK)}};
            ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
            auto accept = listener->Next();
            ASSERT_TRUE(accept && accept->Handle) << (accept ? accept->Text : accept.error().Message());
            stream = std::move(accept->Handle);
        } else {
            ASSERT_TRUE((*app)->Send(
                fmt::format(R"({{"id":1,"op":"dial","network":"tcp","host":"10.0.2.2","port":{}}})", host.Port)));
            auto reply = (*app)->Next();
            ASSERT_TRUE(reply && reply->Handle) << (reply ? reply->Text : reply.error().Message());
            stream = std::move(reply->Handle);
            peer = ::accept4(host.FD, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(peer, 0) << errno;
        }

        std::string received;
        bool ended = false;
        std::jthread reader([&] { ended = readToEnd(peer, received); });
        std::vector<uint8_t> msg;
        for (size_t at = 0; at < sent.size(); at += MaxFrame) {
            msg.assign(1, FrameData);
            msg.insert(msg.end(), sent.begin() + ptrdiff_t(at), sent.begin() + ptrdiff_t(std::min(at + MaxFrame, sent.size())));
            ASSERT_TRUE(zem::WriteMsgWait(stream.Get(), msg, {}));
        }
        // The app ends: every channel it held closes at once.
        stream.Reset();
        listener.reset();
        app->reset();
        auto status = (*s)->End(20s);
        ASSERT_TRUE(status) << status.error().Message();
        reader.join();
        ::close(peer);
        EXPECT_TRUE(ended) << "the stream did not end";
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent) << "what arrived differs from what was sent";
    }
}

TEST(RequestsWithoutInterfaces, EveryRequestThatNeedsOneSaysSo) {
    auto s = RunningService::Start({.Status = false, .Device = false});
    ASSERT_TRUE(s) << s.error().Message();
    auto c = (*s)->Connect(RunningService::Manifest("reader", {"network"}));
    ASSERT_TRUE(c);
    struct Case {
        std::string Request, Reply;
    } cases[] = {
        {R"({"id":1,"op":"info"})", R"({"id":1,"error":"no network interface","info":{"up":false}})"},
        {R"({"id":2,"op":"resolve","host":"x"})", R"({"id":2,"error":"no network interface","info":{"up":false}})"},
        {R"({"id":3,"op":"other"})", R"({"id":3,"error":"no network interface","info":{"up":false}})"},
        {R"({"id":4,"op":"dns","query":"AAE="})", R"({"id":4,"error":"no network interface"})"},
        {R"({"id":5,"op":"dial","network":"tcp","host":"x","port":1})", R"({"id":5,"error":"no network interface"})"},
        // Without a status channel nobody is asked: the app is allowed.
        {R"({"id":6,"op":"ask"})", R"({"id":6})"},
    };
    for (const auto& k : cases) {
        auto r = (*c)->Call(k.Request);
        ASSERT_TRUE(r) << k.Request << ": " << r.error().Message();
        EXPECT_EQ(*r, k.Reply) << k.Request;
    }
}

}  // namespace
}  // namespace network::testing
