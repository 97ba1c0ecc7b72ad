// The socket service over real channels, against a peer stack joined to the
// service's stack by an in-process cable.
#include <dirent.h>

#include <array>
#include <chrono>
#include <future>
#include <limits>
#include <gtest/gtest.h>
#include <numeric>
#include <string>

#include "cmd/network/sockets.h"
#include "cmd/network/testing/stack_pair.h"
#include "platform/json.h"
#include "platform/task.h"
#include "sdk/network/frames.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

using namespace std::chrono_literals;
using testing::peerIP;
using testing::ourIP;
using Bytes = std::vector<uint8_t>;

// One message read from a channel, with its handle if one came.
struct Message {
    // The type is written in full because inside this struct the name Bytes belongs to the member,
    // which hides the alias above.
    std::vector<uint8_t> Bytes;
    // Owned, so a channel end that arrives with a message closes together with the Message unless
    // it is moved out.
    zem::OwnedHandle Handle;
};

// The next message on `ch`; fails when none comes within `limit`.
platform::Result<Message> next(zem::Channel ch, platform::Duration limit = 10s) {
    // Waking on the peer's closing too keeps a closed channel from using up the whole limit. TRY
    // hands a time-out back to the caller as the error.
    TRY(zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed, limit.count()));
    // Room for the largest datagram message: 7 bytes of tag, address and port plus at most 65507
    // bytes of UDP payload make 65514.
    Bytes buf(70000);
    std::array<zem::Handle, 1> hs{};
    auto got = TRY(zem::ReadMsg(ch, buf, hs));
    buf.resize(got.Bytes);
    // Without a handle in the message, hs[0] carries no information, so noHandle is stored and
    // tests can check Handle as a condition.
    return Message{std::move(buf), zem::OwnedHandle(got.Handles ? hs[0] : zem::noHandle)};
}

// Whether a message (or the peer's closing) comes within a short time.
bool quiet(zem::Channel ch, platform::Duration limit = 300ms) {
    // Only a time-out counts as quiet; a message, a closed peer and any other wait error all give
    // false. Nothing is read, so a message that breaks the quiet is still queued afterwards. A
    // true result costs the full limit.
    auto s = zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed, limit.count());
    return !s && s.error().Is(zem::ErrTimedOut);
}

// With `rest` left out the message is the tag byte alone, which is the form used for FrameEOF.
Bytes tagged(uint8_t tag, std::string_view rest = {}) {
    Bytes m{tag};
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
}

// The amount follows the tag as four big-endian bytes: 100000 is 0x000186A0, so the message ends
// in 0, 1, 0x86, 0xA0. The casts are needed, since a braced list refuses narrowing.
Bytes credit(uint32_t n) { return {FrameCredit, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The first term alone repeats every 256 bytes; adding i >> 10 shifts the values by one per KiB,
// so a lost or swapped block shows up. For example b[0] is 0, b[1] is 131, b[2] is 262 - 256 = 6,
// and b[1024] is 1 where b[0] was 0.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + (i >> 10));
    return b;
}

// Reads from a TCP connection until `n` bytes came (or it ends).
Bytes readN(inet::TCPConn& c, size_t n) {
    // Each read is appended whole, so the result can be longer than `n`; comparing it with the
    // expected text then also catches surplus bytes. It is shorter when the connection ends first.
    Bytes out, buf(65536);
    while (out.size() < n) {
        auto r = c.Read(buf);
        if (!r) break;
        out.insert(out.end(), buf.begin(), buf.begin() + *r);
    }
    return out;
}

// The count includes "." and ".." and the descriptor opendir itself uses. These are the same in
// each call, so only the difference between two counts means anything.
size_t openDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

constexpr uint16_t peerPort = 7000;

// A TCP connection from the service's stack to a listener on the peer, its
// stream task running on one end of a channel and the client's end in the
// test's hands.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer must be listening before the dial, or the dial is refused.
        auto l = net_.Peer.Stack->ListenTCP(peerPort);
        ASSERT_TRUE(l);
        listener_ = *l;
        auto c = net_.Ours.Stack->DialTCP(peerIP, peerPort, 5s);
        ASSERT_TRUE(c) << c.error().Message();
        auto accepted = listener_->Accept();
        ASSERT_TRUE(accepted);
        peer_ = *accepted;
        auto ends = zem::NewChannel();
        ASSERT_TRUE(ends);
        client_.Reset(ends->first);
        // Calls stream directly instead of StartStream, so this task takes no allowance share and
        // is not among those SocketTasksEnded waits for. The promise is set once stream returns,
        // which lets a test wait for the end with a time limit; Join has none.
        task_ = platform::Task([this, ours = ends->second, conn = *c] {
            stream(zem::OwnedHandle(ours), conn);
            ended_.set_value();
        });
    }
    void TearDown() override {
        // Closing the client's end is what makes the stream task finish, so it has to come before
        // the wait and the join.
        client_.Reset();
        // The limit must stay above deliveryTime (5 s), for which the stream task may hold the
        // connection after the client has closed.
        EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "the stream task did not end";
        task_.Join();
        // Null when the test itself has already reset the connection and let it go.
        if (peer_) peer_->Abort();
        listener_->Close();
    }

    // The data the client receives until `n` bytes came, sending no credit.
    Bytes receive(size_t n) {
        Bytes got;
        // Frames are taken whole, so more than `n` bytes can come back; the callers' size checks
        // would then fail. Each wait has its own 10 s limit.
        while (got.size() < n) {
            auto m = next(client_.Get());
            if (!m) {
                // ADD_FAILURE rather than an ASSERT macro, which cannot be used in a function that
                // returns a value.
                ADD_FAILURE() << "after " << got.size() << " bytes: " << m.error().Message();
                break;
            }
            EXPECT_EQ(m->Bytes.at(0), FrameData);
            // The tag byte does not count towards MaxFrame.
            EXPECT_LE(m->Bytes.size() - 1, MaxFrame);
            got.insert(got.end(), m->Bytes.begin() + 1, m->Bytes.end());
        }
        return got;
    }
    // A failed ASSERT here leaves only this helper; the test that called it carries on.
    void say(const Bytes& m) { ASSERT_TRUE(zem::Write(client_.Get(), m)); }

    // Declared first and therefore destroyed last, after the connections and the task that run on
    // its stacks.
    testing::StackPair net_;
    std::shared_ptr<inet::TCPListener> listener_;
    std::shared_ptr<inet::TCPConn> peer_;
    zem::OwnedHandle client_;
    // Must stand before done_, whose initialiser takes the future from it.
    std::promise<void> ended_;
    std::future<void> done_ = ended_.get_future();
    platform::Task task_;
};

TEST_F(StreamTest, DataBothWaysHalfCloseAndEndOfStream) {
    // Err is a status that tests true on success, so ASSERT_TRUE here means the write went
    // through.
    ASSERT_TRUE(peer_->Write(Bytes{'h', 'i'}).Err);
    EXPECT_EQ(text(receive(2)), "hi");

    say(tagged(FrameData, "hello"));
    EXPECT_EQ(text(readN(*peer_, 5)), "hello");

    // The client closes its sending side; the peer reads the end, and can
    // still send.
    say(tagged(FrameEOF));
    Bytes buf(16);
    // The end of the stream arrives as the error ErrEOF, not as a read of zero bytes.
    auto r = peer_->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(platform::ErrEOF)) << r.error().Message();
    ASSERT_TRUE(peer_->Write(Bytes{'o', 'k'}).Err);
    EXPECT_EQ(text(receive(2)), "ok");

    // The peer's end of stream comes once, and the service's end stays open
    // until the client closes its own.
    ASSERT_TRUE(peer_->CloseWrite());
    auto eof = next(client_.Get());
    ASSERT_TRUE(eof);
    EXPECT_EQ(eof->Bytes, Bytes{FrameEOF});
    EXPECT_TRUE(quiet(client_.Get())) << "a second message, or the service closed its end";
    // A zero wait only looks at the state: the task must still be running although both directions
    // have ended.
    EXPECT_NE(done_.wait_for(0s), std::future_status::ready);
}

TEST_F(StreamTest, CreditHoldsTheServiceToTheWindow) {
    // Has to exceed FlowWindow by more than 100000 bytes, or there would be no data left to hold
    // back in the checks below.
    const Bytes data = pattern(700000);
    // The write gets a thread of its own because it may block while the client gives no credit and
    // the TCP window is closed.
    auto writing = std::async(std::launch::async, [&] { return bool(peer_->Write(data).Err); });

    Bytes got = receive(FlowWindow);
    // An exact match is required: a service that overran the window inside its last frame would
    // give a larger size.
    EXPECT_EQ(got.size(), size_t(FlowWindow));
    EXPECT_TRUE(quiet(client_.Get())) << "data beyond the window without credit";

    // A credit message one byte short is ignored.
    say(Bytes{FrameCredit, 0, 1, 0});
    EXPECT_TRUE(quiet(client_.Get())) << "a short credit message was taken";

    say(credit(100000));
    Bytes more = receive(100000);
    EXPECT_EQ(more.size(), 100000u);
    EXPECT_TRUE(quiet(client_.Get())) << "data beyond the credit";
    got.insert(got.end(), more.begin(), more.end());

    // More credit than the remaining data needs, so from here only the end of the data limits the
    // stream.
    say(credit(uint32_t(data.size())));
    more = receive(data.size() - got.size());
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_TRUE(got == data) << "the stream was changed on its way";
    EXPECT_TRUE(writing.get());
}

TEST_F(StreamTest, PeerResetReachesTheClientAsAnError) {
    peer_->Abort();
    // Leaves TearDown nothing to abort a second time.
    peer_.reset();
    auto m = next(client_.Get());
    ASSERT_TRUE(m);
    // The error message is its tag followed by plain text, without a terminator or length.
    EXPECT_EQ(text(m->Bytes), text(tagged(FrameError, "connection reset")));
}

TEST_F(StreamTest, UnknownTagsAreIgnored) {
    // None of the first two messages gets an answer to check. That the peer's first five bytes are
    // "after" shows that they neither ended the stream nor put bytes into it.
    say(tagged(9, "junk"));
    say(tagged(FrameError, "from the client"));
    say(tagged(FrameData, "after"));
    EXPECT_EQ(text(readN(*peer_, 5)), "after");
}

TEST_F(StreamTest, ClientClosingClosesTheConnectionAfterItsData) {
    say(tagged(FrameData, "last words"));
    client_.Reset();
    // Asks for 100 bytes where only 10 were sent, so the read goes on until the connection ends
    // and shows that the data came before the close.
    EXPECT_EQ(text(readN(*peer_, 100)), "last words");
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
}

// open: the replies of every way a request can fail, with nothing left open.
TEST(Open, FailuresReplyTheirTextAndCloseBothEnds) {
    testing::StackPair net;
    // Holds port 8080 for the whole test, so that the last case finds it in use.
    auto taken = net.Ours.Stack->ListenTCP(8080);
    ASSERT_TRUE(taken);
    // The cases stop at different stages of open: an unsupported pair of operation and network
    // falls through to "can't ...", with the network quoted and escaped; a bad port fails before
    // the host is looked up; the rest fail in the lookup, the connection or the listener.
    struct {
        Request Req;
        std::string Error;
    } cases[] = {
        {{.Op = "dial", .Host = "10.1.0.2", .Network = "sctp", .Port = 80}, "can't dial \"sctp\""},
        {{.Op = "listen", .Network = ""}, "can't listen \"\""},
        {{.Op = "resolve", .Network = "tcp"}, "can't resolve \"tcp\""},
        {{.Op = "dial", .Host = "10.1.0.2", .Network = "tcp\n", .Port = 80}, "can't dial \"tcp\\n\""},
        {{.Op = "dial", .Host = "10.1.0.2", .Network = "tcp", .Port = 0}, "not a port: 0"},
        {{.Op = "dial", .Host = "10.1.0.2", .Network = "tcp", .Port = 70000}, "not a port: 70000"},
        {{.Op = "dial", .Host = "10.1.0.2", .Network = "udp", .Port = -1}, "not a port: -1"},
        {{.Op = "dial", .Host = "10.1.0.2", .Network = "tcp", .Port = 9}, "connection refused"},
        {{.Op = "dial", .Host = "no.such.host", .Network = "tcp", .Port = 80}, "no DNS server"},
        {{.Op = "listen", .Network = "tcp", .Port = 8080}, "address in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::json::Marshal(c.Req));
        // Counted anew for every case, so that a leak is reported against the request that caused
        // it.
        const size_t before = openDescriptors();
        Opened o = open(*net.Ours.Stack, c.Req);
        EXPECT_EQ(o.Reply.Error, c.Error);
        EXPECT_FALSE(o.Client);
        EXPECT_EQ(openDescriptors(), before) << "a channel end was left open";
    }
    (*taken)->Close();
}

// A dial's "timeout" is used as given up to 120 s; none, or a longer one,
// waits 75 s.
TEST(Open, DialTimeLimits) {
    using std::chrono::nanoseconds;
    const platform::Duration fallback = 75s;
    // The limits are inclusive at the top: 120 s is kept, while one nanosecond more drops to 75 s,
    // which is less than was asked for. The smallest and largest int64_t values must not slip past
    // the comparison.
    struct {
        int64_t Timeout;
        platform::Duration Limit;
    } cases[] = {
        {0, fallback},
        {-1, fallback},
        {std::numeric_limits<int64_t>::min(), fallback},
        {1, 1ns},
        {nanoseconds(2s).count(), 2s},
        {nanoseconds(120s).count(), 120s},
        {nanoseconds(120s).count() + 1, fallback},
        {nanoseconds(300s).count(), fallback},
        {std::numeric_limits<int64_t>::max(), fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(DialTime(c.Timeout), c.Limit) << "timeout " << c.Timeout;
}

// A dial nobody answers ends when its own time is up, with the reply text
// of a time-out, and leaves nothing open.
TEST(Open, UnansweredDialEndsAtItsTimeLimit) {
    testing::StackPair net;
    // The peer drops every TCP segment: the SYN goes unanswered.
    net.Peer.Stack->SetPolicy(inet::Policy{.Rules = {inet::Rule{.Dir = "in", .Action = "deny", .Proto = "tcp"}}});
    // Taken after the stacks are set up, so that descriptors of their own are not mistaken for a
    // leak.
    const size_t before = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    Opened o = open(*net.Ours.Stack, {.Op = "dial",
                                      .Host = "10.1.0.2",
                                      .Timeout = std::chrono::nanoseconds(1s).count(),
                                      .Network = "tcp",
                                      .Port = peerPort});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.Reply.Error, "no reply");
    EXPECT_FALSE(o.Client);
    EXPECT_GE(took, 1s);
    // Far below the 75 s fallback, so a dial that ignored its own timeout would fail here.
    EXPECT_LT(took, 10s) << "the dial waited longer than it asked";
    EXPECT_EQ(openDescriptors(), before) << "a channel end was left open";
}

TEST(Open, DialRepliesBothAddressesAndStreams) {
    testing::StackPair net;
    auto l = net.Peer.Stack->ListenTCP(peerPort).value();
    Opened o = open(*net.Ours.Stack, {.Op = "dial", .Host = "10.1.0.2", .Network = "tcp", .Port = peerPort});
    ASSERT_EQ(o.Reply.Error, "");
    ASSERT_TRUE(o.Client);
    auto peer = l->Accept().value();
    EXPECT_EQ(o.Reply.Remote, "10.1.0.2:7000");
    // Nothing translates addresses on the cable, so the service's local address is what the peer
    // sees as its remote one.
    EXPECT_EQ(o.Reply.Local, AddrPort(peer->RemoteAddr()));
    ASSERT_TRUE(zem::Write(o.Client.Get(), tagged(FrameData, "x")));
    EXPECT_EQ(text(readN(*peer, 1)), "x");
    o.Client.Reset();
    Bytes buf(8);
    auto r = peer->Read(buf);
    // ErrEOF rather than a reset shows that closing the client's end finished the connection in
    // the ordinary way.
    EXPECT_TRUE(!r && r.error().Is(platform::ErrEOF)) << "the connection was not closed gracefully";
    l->Close();
}

TEST(Listener, OpenRepliesTheInterfaceAddress) {
    testing::StackPair net;
    Opened o = open(*net.Ours.Stack, {.Op = "listen", .Network = "tcp", .Port = 8080});
    ASSERT_EQ(o.Reply.Error, "");
    EXPECT_TRUE(o.Client);
    // The address comes from the stack's configuration and the port from the listener; a listener
    // has no remote, so that field stays empty.
    EXPECT_EQ(o.Reply.Local, "10.1.0.1:8080");
    EXPECT_EQ(o.Reply.Remote, "");
}

TEST(Listener, HandsOutAcceptedStreamsUntilTheClientCloses) {
    testing::StackPair net;
    auto ends = zem::NewChannel().value();
    zem::OwnedHandle client(ends.first);
    // The capture is evaluated on the test's own thread, so the port is listening before the dial
    // below, whenever the task gets to run.
    platform::Task task([ours = ends.second, l = net.Ours.Stack->ListenTCP(8080).value()] {
        listen(zem::OwnedHandle(ours), l);
    });

    auto dialled = net.Peer.Stack->DialTCP(ourIP, 8080, 5s);
    ASSERT_TRUE(dialled) << dialled.error().Message();
    auto m = next(client.Get());
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->Handle) << "no stream channel came with the record";
    auto rec = platform::json::Unmarshal<Accepted>(text(m->Bytes));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Local, "10.1.0.1:8080");
    EXPECT_EQ(rec->Remote, AddrPort((*dialled)->LocalAddr()));

    // The accepted connection is a stream like any other.
    ASSERT_TRUE((*dialled)->Write(Bytes{'y', 'o'}).Err);
    auto data = next(m->Handle.Get());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Bytes, tagged(FrameData, "yo"));

    // Closing the listener channel stops the listener; the accepted stream
    // lives on.
    client.Reset();
    // Only after the join is the listener surely gone; dialling earlier could still be accepted.
    task.Join();
    auto refused = net.Peer.Stack->DialTCP(ourIP, 8080, 5s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(inet::ErrRefused)) << refused.error().Message();
    ASSERT_TRUE(zem::Write(m->Handle.Get(), tagged(FrameData, "still here")));
    EXPECT_EQ(text(readN(**dialled, 10)), "still here");
    (*dialled)->Abort();
}

// A UDP socket from "dial" talks with its remote only.
TEST(Datagrams, DialledSocketKeepsToItsRemote) {
    testing::StackPair net;
    auto remote = net.Peer.Stack->ListenUDP(5353).value();
    auto stranger = net.Peer.Stack->ListenUDP(6000).value();
    Opened o = open(*net.Ours.Stack, {.Op = "dial", .Host = "10.1.0.2", .Network = "udp", .Port = 5353});
    ASSERT_EQ(o.Reply.Error, "");
    EXPECT_EQ(o.Reply.Remote, "10.1.0.2:5353");
    auto local = inet::IPAddr::Parse(o.Reply.Local.substr(0, o.Reply.Local.find(':')));
    // Read from the reply because a dialled socket asks for port 0 and gets whichever port the
    // stack picks.
    const uint16_t localPort = uint16_t(std::stoi(o.Reply.Local.substr(o.Reply.Local.find(':') + 1)));
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, ourIP);

    // The message names another destination; the datagram goes to the remote.
    ASSERT_TRUE(zem::Write(o.Client.Get(), Bytes{0, 10, 9, 9, 9, 0, 1, 'q'}));
    auto d = remote->ReadFrom(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Payload, Bytes{'q'});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(d->From, (inet::AddrPort{ourIP, localPort}));

    // Short messages and other tags are ignored.
    ASSERT_TRUE(zem::Write(o.Client.Get(), Bytes{0, 10, 1, 0, 2, 0}));
    // Correct but for its tag of 1; the one before it has 6 bytes, one short of the 7-byte header.
    // 0x14, 0xe9 is port 5353 (20 * 256 + 233).
    ASSERT_TRUE(zem::Write(o.Client.Get(), Bytes{1, 10, 1, 0, 2, 0x14, 0xe9, 'n'}));
    ASSERT_TRUE(zem::Write(o.Client.Get(), Bytes{0, 10, 1, 0, 2, 0x14, 0xe9, 'r'}));
    d = remote->ReadFrom(5s);
    ASSERT_TRUE(d);
    // Receiving 'r' next means the two messages before it sent no datagram.
    EXPECT_EQ(d->Payload, Bytes{'r'});

    // A datagram from another port is dropped; the remote's comes through.
    ASSERT_TRUE(stranger->WriteTo(Bytes{'s'}, {ourIP, localPort}));
    // Sent after the stranger's datagram, so if that one were let through it would be the first
    // message the client reads.
    ASSERT_TRUE(remote->WriteTo(Bytes{'a', 'b'}, {ourIP, localPort}));
    auto m = next(o.Client.Get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Bytes, (Bytes{0, 10, 1, 0, 2, 0x14, 0xe9, 'a', 'b'}));
    EXPECT_TRUE(quiet(o.Client.Get()));
    remote->Close();
    stranger->Close();
}

TEST(Datagrams, ListeningSocketSendsWhereEachMessageSays) {
    testing::StackPair net;
    auto a = net.Peer.Stack->ListenUDP(5000).value();
    auto b = net.Peer.Stack->ListenUDP(5001).value();
    Opened o = open(*net.Ours.Stack, {.Op = "listen", .Network = "udp", .Port = 4000});
    ASSERT_EQ(o.Reply.Error, "");
    EXPECT_EQ(o.Reply.Local, "10.1.0.1:4000");
    EXPECT_EQ(o.Reply.Remote, "");
    // 0x13, 0x88 is port 5000 and 0x13, 0x89 is 5001, so the two messages differ in destination as
    // well as in payload.
    ASSERT_TRUE(zem::Write(o.Client.Get(), Bytes{0, 10, 1, 0, 2, 0x13, 0x88, '1'}));
    ASSERT_TRUE(zem::Write(o.Client.Get(), Bytes{0, 10, 1, 0, 2, 0x13, 0x89, '2'}));
    EXPECT_EQ(a->ReadFrom(5s).value().Payload, Bytes{'1'});
    EXPECT_EQ(b->ReadFrom(5s).value().Payload, Bytes{'2'});
    ASSERT_TRUE(b->WriteTo(Bytes{'3'}, {ourIP, 4000}));
    auto m = next(o.Client.Get());
    ASSERT_TRUE(m);
    // In this direction the address and port name the sender, so a client can answer by reusing
    // the header.
    EXPECT_EQ(m->Bytes, (Bytes{0, 10, 1, 0, 2, 0x13, 0x89, '3'}));
    a->Close();
    b->Close();
}

TEST(Datagrams, ClosingTheClientEndReleasesThePort) {
    testing::StackPair net;
    auto ends = zem::NewChannel().value();
    zem::OwnedHandle client(ends.first);
    // As the capture binds the port before the task starts, the check below cannot run ahead of
    // it.
    platform::Task task([ours = ends.second, e = net.Ours.Stack->ListenUDP(4100).value()] {
        datagrams(zem::OwnedHandle(ours), e, std::nullopt);
    });
    EXPECT_FALSE(net.Ours.Stack->ListenUDP(4100)) << "the port was free while the socket was open";
    client.Reset();
    // The port is sure to be free only once datagrams has returned, so the second attempt waits
    // for that.
    task.Join();
    auto again = net.Ours.Stack->ListenUDP(4100);
    ASSERT_TRUE(again) << again.error().Message();
    (*again)->Close();
}

}  // namespace
}  // namespace network::service
