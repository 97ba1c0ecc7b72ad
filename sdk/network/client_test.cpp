// The client library against a scripted service: the test holds the
// service's end of the client's channel and of each socket channel.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "platform/json.h"
#include "sdk/network/client.h"
#include "sdk/network/errors.h"
#include "sdk/network/frames.h"
#include "sdk/network/sockets.h"
#include "sdk/zem/channel.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The field named Bytes hides the alias of that name inside the struct, so its type is spelled
// out.
struct Message {
    std::vector<uint8_t> Bytes;
    zem::OwnedHandle Handle;
};

// A closed peer also ends the wait, so the read that follows reports it instead of the limit
// running out. The buffer exceeds the largest message read through here, a tag plus 32,768 data
// bytes.
platform::Result<Message> next(zem::Channel ch, platform::Duration limit = 10s) {
    TRY(zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed, limit.count()));
    Bytes buf(70000);
    std::array<zem::Handle, 1> hs{};
    auto got = TRY(zem::ReadMsg(ch, buf, hs));
    buf.resize(got.Bytes);
    return Message{std::move(buf), zem::OwnedHandle(got.Handles ? hs[0] : zem::noHandle)};
}

// True only when the wait times out. A waiting message or a closed peer makes it false, so it also
// shows that the other end is still open. Each success costs the full limit.
bool quiet(zem::Channel ch, platform::Duration limit = 200ms) {
    auto s = zem::Wait(ch, zem::SigReadable | zem::SigPeerClosed, limit.count());
    return !s && s.error().Is(zem::ErrTimedOut);
}

// Whether the other end of `ch` was closed within a while.
bool peerClosed(zem::Channel ch) {
    auto s = zem::Wait(ch, zem::SigPeerClosed, platform::Duration(10s).count());
    return s && (*s & zem::SigPeerClosed);
}

// Builds a stream message: the tag byte, then the text, which is empty for a bare tag.
Bytes tagged(uint8_t tag, std::string_view rest = {}) {
    Bytes m{tag};
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The service's side of a client connection.
class ScriptedService {
public:
    // The client's Conn owns the first end; the test plays the service on the second.
    ScriptedService() {
        auto ends = zem::NewChannel().value();
        Client = std::make_unique<Conn>(zem::OwnedHandle(ends.first));
        Service.Reset(ends.second);
    }
    // The order matters: Conn's destructor joins the reader task, which leaves its loop only when
    // a read fails. Resetting Client first would block with the service's end still open.
    ~ScriptedService() {
        Service.Reset();
        Client.reset();  // its reader ends as the service's end is gone
    }
    // The method hides the type Request within this class, hence the qualified name.
    platform::Result<network::Request> Request() {
        auto m = TRY(next(Service.Get()));
        return platform::json::Unmarshal<network::Request>(text(m.Bytes));
    }
    // A handle given here travels with the message and then belongs to the receiver; the tests
    // keep the other end of its channel to see what became of it.
    void reply(const Reply& r, zem::Handle h = zem::noHandle) {
        std::string msg = platform::json::Marshal(r);
        auto w = h ? zem::WriteMsg(Service.Get(), msg, std::span(&h, 1)) : zem::Write(Service.Get(), msg);
        ASSERT_TRUE(w) << w.error().Message();
    }

    zem::OwnedHandle Service;
    std::unique_ptr<Conn> Client;
};

// Eight threads call at once, so requests reach the service in no fixed order. The test therefore
// compares the numbers as a set and uses host names to tell the callers apart.
TEST(Conn, NumbersRequestsAndMatchesRepliesUnderConcurrency) {
    ScriptedService s;
    constexpr int callers = 8;
    std::vector<std::future<platform::Result<Reply>>> calls;
    for (int i = 0; i < callers; i++)
        calls.push_back(std::async(std::launch::async, [&, i] {
            return s.Client->call(Request{.Op = "resolve", .Host = "host" + std::to_string(i)});
        }));
    std::vector<Request> reqs;
    for (int i = 0; i < callers; i++) reqs.push_back(s.Request().value());
    std::set<uint32_t> ids;
    for (const auto& r : reqs) ids.insert(r.ID);
    EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Replies in the opposite order, each naming its request's host.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) s.reply({.ID = it->ID, .Addrs = {it->Host}});
    // Caller i must get back "host" plus i; a reply handed to the wrong waiter would carry another
    // name.
    for (int i = 0; i < callers; i++) {
        auto r = calls[i].get();
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->Addrs, std::vector<std::string>{"host" + std::to_string(i)});
    }

    // The count goes on from there.
    auto one = std::async(std::launch::async, [&] { return s.Client->call({.Op = "info"}); });
    auto req = s.Request().value();
    // Eight numbers are used up, and nextID_ is incremented before use, so this call gets 9.
    EXPECT_EQ(req.ID, 9u);
    s.reply({.ID = req.ID, .Error = "no network interface"});
    auto r = one.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no network interface");
}

TEST(Conn, HandlesOfRepliesNobodyKeepsAreClosed) {
    ScriptedService s;
    // A reply that nobody waits for.
    auto stray = zem::NewChannel().value();
    zem::OwnedHandle strayKept(stray.second);
    // No call has number 77, so the reader finds no slot and its owned handle closes at the end of
    // that pass.
    s.reply({.ID = 77}, stray.first);
    EXPECT_TRUE(peerClosed(strayKept.Get())) << "the stray reply's handle was kept";

    // Garbage is dropped, and call closes the handle of its reply.
    auto calling = std::async(std::launch::async, [&] { return s.Client->call({.Op = "dial"}); });
    auto req = s.Request().value();
    // Sent while the call is waiting: the reader must skip the unparsable message and go on to
    // deliver the real reply.
    ASSERT_TRUE(zem::Write(s.Service.Get(), std::string_view("{not json")));
    auto socket = zem::NewChannel().value();
    zem::OwnedHandle kept(socket.second);
    s.reply({.ID = req.ID, .Local = "10.0.0.1:1"}, socket.first);
    auto r = calling.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Local, "10.0.0.1:1");
    EXPECT_TRUE(peerClosed(kept.Get())) << "call kept the socket handle";

    // callHandle hands it over.
    auto handing = std::async(std::launch::async, [&] { return s.Client->callHandle({.Op = "dial"}); });
    req = s.Request().value();
    auto socket2 = zem::NewChannel().value();
    zem::OwnedHandle kept2(socket2.second);
    s.reply({.ID = req.ID}, socket2.first);
    auto got = handing.get();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->H);
    // quiet is false for a closed peer, so this shows that the handle in got is still open.
    EXPECT_TRUE(quiet(kept2.Get()));
}

TEST(Conn, AFailedServiceChannelEndsWaitingAndLaterCalls) {
    ScriptedService s;
    auto waiting = std::async(std::launch::async, [&] { return s.Client->call({.Op = "info"}); });
    // Receiving the request proves that the call has registered its slot, so closing the channel
    // next tests a caller that is already waiting.
    ASSERT_TRUE(s.Request());
    s.Service.Reset();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrServiceGone)) << r.error().Message();
    auto later = s.Client->call({.Op = "info"});
    ASSERT_FALSE(later);
    // callHandle gives ErrServiceGone once the reader has set ended_, and otherwise the error of
    // its failed write; either is accepted.
    EXPECT_TRUE(later.error().Is(ErrServiceGone) || later.error().Is(zem::ErrPeerClosed))
        << later.error().Message();
}

// This test program starts without a start-up message, so without the
// "network" handle.
TEST(Process, WithoutTheNetworkHandleEveryCallIsNotDeclared) {
    // ProcessConn keeps this null result for the whole process, so the later calls fail without
    // any service to answer them.
    EXPECT_FALSE(connect());
    EXPECT_EQ(ErrNotDeclared.Message(), "network: the app's manifest doesn't declare \"network\"");
    auto r = call({.Op = "info"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotDeclared));
    auto asked = Ask("to test");
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().Is(ErrNotDeclared));
    auto s = socket(std::nullopt, SocketType::Stream, std::nullopt, Addr{"tcp", "10.0.0.1", 80});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrNotDeclared));
    auto d = dialDNS("udp", "10.0.0.1:53");
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrNotDeclared));
}

// Most texts must match in full, but "permission denied" counts as a prefix, so the service can
// add a reason after it.
TEST(SocketError, ReplyTextsBecomeErrorKinds) {
    struct {
        std::string Text;
        platform::Error Want;
    } cases[] = {
        {"no reply", ErrDeadlineExceeded},
        {"timed out", ErrDeadlineExceeded},
        {"address in use", SystemError(EADDRINUSE)},
        {"connection reset", SystemError(ECONNRESET)},
        {"host unreachable", SystemError(EHOSTUNREACH)},
        {"connection refused", SystemError(ECONNREFUSED)},
        {"permission denied: not allowed to use the network", ErrPermission},
        {"permission denied", ErrPermission},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_TRUE(socketError(platform::Error::New(c.Text)).Is(c.Want));
    }
    // Near misses: one letter short, an unknown text, a capital letter and a trailing space. Each
    // must come back as the very same error.
    for (std::string other : {"permission denie", "no such host", "Connection refused", "no reply "}) {
        SCOPED_TRACE(other);
        auto e = platform::Error::New(other);
        EXPECT_TRUE(socketError(e).SameAs(e));
    }
}

// A stream with the test as the service.
class StreamTest : public ::testing::Test {
protected:
    StreamTest() {
        auto ends = zem::NewChannel().value();
        s_ = std::make_unique<Stream>(zem::OwnedHandle(ends.first), Addr{"tcp", "10.0.0.1", 1000},
                                     Addr{"tcp", "10.0.0.2", 80});
        service_.Reset(ends.second);
    }
    void give(const Bytes& m) { ASSERT_TRUE(zem::Write(service_.Get(), m)); }
    // The whole message is filled first, then its first byte is overwritten with the tag, leaving
    // n data bytes.
    void giveData(size_t n, uint8_t fill) {
        Bytes m(1 + n, fill);
        m[0] = FrameData;
        give(m);
    }
    std::unique_ptr<Stream> s_;
    zem::OwnedHandle service_;
};

TEST_F(StreamTest, WritesGoOutInPiecesOfAtMostAFrame) {
    Bytes data(70000);
    // Since 7 is odd, all 256 byte values occur before the pattern repeats, so a shift of fewer
    // than 256 bytes shows in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
    auto n = s_->Write(data);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 70000u);
    Bytes joined;
    // 70,000 bytes split into two full frames of 32,768 and a remainder of 4,464; the tag byte is
    // not counted in these sizes.
    for (size_t want : {32768u, 32768u, 4464u}) {
        auto m = next(service_.Get());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Bytes.at(0), FrameData);
        EXPECT_EQ(m->Bytes.size() - 1, want);
        joined.insert(joined.end(), m->Bytes.begin() + 1, m->Bytes.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_TRUE(quiet(service_.Get()));

    ASSERT_TRUE(s_->CloseWrite());
    EXPECT_EQ(next(service_.Get()).value().Bytes, Bytes{FrameEOF});
}

TEST_F(StreamTest, CreditFollowsTheBytesHandedOut) {
    giveData(32768, 'a');
    giveData(32768, 'b');
    Bytes buf(10000);
    size_t got = 0;
    // Three reads of 10,000 make 30,000 bytes, still 2,768 short of the amount that brings a
    // credit message.
    for (int i = 0; i < 3; i++) got += s_->Read(buf).value();
    EXPECT_EQ(got, 30000u);
    EXPECT_TRUE(quiet(service_.Get())) << "credit before 32,768 bytes were consumed";
    // A read hands out what is pending: the rest of the first message.
    EXPECT_EQ(s_->Read(buf).value(), 2768u);
    auto credit = next(service_.Get());
    ASSERT_TRUE(credit);
    // The count is big-endian: 32,768 is 0x00008000, so its bytes are 0, 0, 0x80, 0.
    EXPECT_EQ(credit->Bytes, (Bytes{FrameCredit, 0, 0, 0x80, 0}));  // 32,768
    Bytes rest(65536);
    // The buffer could hold more, but only the second message is left to read, and consuming it
    // brings a second credit.
    EXPECT_EQ(s_->Read(rest).value(), 32768u);
    EXPECT_EQ(rest[0], 'b');
    EXPECT_EQ(next(service_.Get()).value().Bytes, (Bytes{FrameCredit, 0, 0, 0x80, 0}));
}

TEST_F(StreamTest, EndOfStreamStays) {
    giveData(3, 'x');
    give(tagged(FrameEOF));
    Bytes buf(10);
    EXPECT_EQ(s_->Read(buf).value(), 3u);
    // The service sent a single end message, so the second pass succeeds only if the stream
    // remembers the end; otherwise it would wait.
    for (int i = 0; i < 2; i++) {
        auto r = s_->Read(buf);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(platform::ErrEOF));
    }
}

TEST_F(StreamTest, AResetStays) {
    giveData(1, 'x');
    give(tagged(FrameError, "connection reset"));
    Bytes buf(10);
    // Data that arrived ahead of the failure is still delivered; the error shows only on the reads
    // after it.
    EXPECT_EQ(s_->Read(buf).value(), 1u);
    for (int i = 0; i < 2; i++) {
        auto r = s_->Read(buf);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(SystemError(ECONNRESET))) << r.error().Message();
    }
}

TEST_F(StreamTest, ReadDeadlineInThePastFailsOnlyAReadThatWouldWait) {
    // The deadline has passed before any read, yet the four bytes below must still come out in two
    // reads of two. Only the third read, with nothing left, may time out.
    s_->SetReadDeadline(platform::Now() - 1s);
    giveData(4, 'p');
    Bytes buf(2);
    EXPECT_EQ(s_->Read(buf).value(), 2u);  // a message waiting in the channel
    EXPECT_EQ(s_->Read(buf).value(), 2u);  // pending data
    auto r = s_->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
    // Not stored: with data there, the next read goes on.
    giveData(1, 'q');
    EXPECT_EQ(s_->Read(buf).value(), 1u);
    // A deadline ahead ends a wait when it passes; cleared, reads wait.
    s_->SetReadDeadline(platform::Now() + 50ms);
    r = s_->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
    // The zero time is stored as 0, which means no deadline.
    s_->SetReadDeadline(platform::Time{});
    auto later = std::async(std::launch::async, [&] { return s_->Read(buf); });
    // Still blocked after 100 ms, twice the cleared deadline's span, so the read is really
    // waiting; the byte sent next releases it.
    EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
    giveData(1, 'r');
    EXPECT_EQ(later.get().value(), 1u);
}

TEST_F(StreamTest, ServiceClosingAndCloseTwice) {
    // The service's end goes away without an end message, so the read reports a reset rather than
    // an ordinary end of stream, and the write reports a broken pipe.
    service_.Reset();
    Bytes buf(4);
    auto r = s_->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(SystemError(ECONNRESET))) << r.error().Message();
    auto w = s_->Write(Bytes{1, 2});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(SystemError(EPIPE))) << w.error().Message();

    // The first Close succeeds even though the peer is gone; from then on, operations fail with
    // ErrClosedConn instead of the earlier errors.
    EXPECT_TRUE(s_->Close());
    auto again = s_->Close();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrClosedConn));
    EXPECT_TRUE(s_->Read(buf).error().Is(ErrClosedConn));
    EXPECT_TRUE(s_->Write(Bytes{1}).error().Is(ErrClosedConn));
}

TEST(PacketConn, DatagramsBothWays) {
    auto ends = zem::NewChannel().value();
    zem::OwnedHandle service(ends.second);
    // With no remote address the socket is unconnected: WriteTo names a destination each time, and
    // a plain Write has none and must fail.
    PacketConn listening(zem::OwnedHandle(ends.first), Addr{"udp", "10.0.0.1", 4000}, std::nullopt);
    ASSERT_TRUE(listening.WriteTo(Bytes{'h', 'i'}, Addr{"udp", "10.0.0.9", 53}));
    // The tag 0, four address bytes, the port as two big-endian bytes (0, 53), then the payload.
    EXPECT_EQ(next(service.Get()).value().Bytes, (Bytes{0, 10, 0, 0, 9, 0, 53, 'h', 'i'}));
    ASSERT_TRUE(listening.WriteTo(Bytes{'m'}, Addr{"udp", "::ffff:10.0.0.9", 53}));
    EXPECT_EQ(next(service.Get()).value().Bytes, (Bytes{0, 10, 0, 0, 9, 0, 53, 'm'}));
    // The first address is not IPv4, not even in mapped form; the second is IPv4 but names the
    // wrong network.
    for (const Addr& bad : {Addr{"udp", "::1", 53}, Addr{"tcp", "10.0.0.9", 53}}) {
        auto w = listening.WriteTo(Bytes{'x'}, bad);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().Message(), "network: not an IPv4 UDP address");
    }
    auto w = listening.Write(Bytes{'x'});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "network: not connected");

    // Short messages and other tags are skipped; a payload beyond the buffer is cut.
    ASSERT_TRUE(zem::Write(service.Get(), Bytes{0, 1, 2}));
    ASSERT_TRUE(zem::Write(service.Get(), Bytes{1, 10, 0, 0, 9, 0, 53, 'n'}));
    ASSERT_TRUE(zem::Write(service.Get(), Bytes{0, 10, 0, 0, 9, 0x12, 0x34, 'a', 'b', 'c'}));
    Bytes buf(2);
    auto r = listening.ReadFrom(buf);
    ASSERT_TRUE(r);
    // The count is the number of bytes copied, 2, not the payload's full 3.
    EXPECT_EQ(r->first, 2u);
    EXPECT_EQ(text(buf), "ab");
    EXPECT_EQ(r->second, (Addr{"udp", "10.0.0.9", 0x1234}));

    listening.SetReadDeadline(platform::Now() - 1s);
    EXPECT_TRUE(listening.ReadFrom(buf).error().Is(ErrDeadlineExceeded));
    ASSERT_TRUE(listening.Close());
    EXPECT_TRUE(listening.ReadFrom(buf).error().Is(ErrClosedConn));
    EXPECT_TRUE(listening.Close().error().Is(ErrClosedConn));
}

TEST(DNSConn, AQueryWrittenInTwoPiecesIsSentOnce) {
    ScriptedService s;
    DNSConn d(*s.Client);
    const Bytes query{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
    // DNS over TCP puts a two-byte length before each message, here 0 and 19. The prefix alone is
    // accepted but must not cause a request.
    ASSERT_EQ(d.Write(Bytes{0, uint8_t(query.size())}).value(), 2u);
    EXPECT_TRUE(quiet(s.Service.Get())) << "a request before the query was complete";

    // Runs on its own thread because the write that completes the query does not return until the
    // service has replied.
    auto writing = std::async(std::launch::async, [&] { return d.Write(query); });
    auto req = s.Request().value();
    EXPECT_EQ(req.Op, "dns");
    // The request carries the bare query, without the length prefix.
    EXPECT_EQ(req.Query, query);
    const Bytes answer{0x12, 0x34, 0x81, 0x80, 9, 9, 9};
    s.reply({.ID = req.ID, .Answer = answer});
    EXPECT_EQ(writing.get().value(), query.size());
    EXPECT_TRUE(quiet(s.Service.Get())) << "the query went out twice";

    // The answer reads back in the same framing: a prefix of 0 and 7, then 7 bytes. The 4-byte
    // buffer forces several reads before the end of the stream.
    Bytes got, buf(4);
    for (;;) {
        auto r = d.Read(buf);
        if (!r) {
            EXPECT_TRUE(r.error().Is(platform::ErrEOF));
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *r);
    }
    Bytes want{0, uint8_t(answer.size())};
    want.insert(want.end(), answer.begin(), answer.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(d.Close());
}

TEST(Socket, DialListenAndUDPRequestsAndTheirAdapters) {
    ScriptedService s;
    auto dialling = std::async(std::launch::async, [&] {
        return SocketOn(*s.Client, platform::MonoNow() + 5s, SocketType::Stream, std::nullopt,
                        Addr{"tcp", "10.0.0.2", 80});
    });
    auto req = s.Request().value();
    EXPECT_EQ(req.Op, "dial");
    EXPECT_EQ(req.Network, "tcp");
    EXPECT_EQ(req.Host, "10.0.0.2");
    EXPECT_EQ(req.Port, 80);
    // The request carries the time left, in nanoseconds, not the deadline itself. Some of the 5
    // seconds has gone by then; the lower bound allows for up to one second.
    EXPECT_GT(req.Timeout, 4'000'000'000);
    EXPECT_LE(req.Timeout, 5'000'000'000);
    auto ch = zem::NewChannel().value();
    zem::OwnedHandle ours(ch.second);
    s.reply({.ID = req.ID, .Local = "10.0.0.1:40000", .Remote = "10.0.0.2:80"}, ch.first);
    auto sock = dialling.get();
    ASSERT_TRUE(sock) << sock.error().Message();
    auto& st = std::get<std::unique_ptr<Stream>>(*sock);
    EXPECT_EQ(st->LocalAddr(), (Addr{"tcp", "10.0.0.1", 40000}));
    EXPECT_EQ(st->RemoteAddr(), (Addr{"tcp", "10.0.0.2", 80}));

    auto listening = std::async(std::launch::async, [&] {
        return SocketOn(*s.Client, std::nullopt, SocketType::Stream, Addr{"tcp", "1.2.3.4", 8080}, std::nullopt);
    });
    req = s.Request().value();
    EXPECT_EQ(req.Op, "listen");
    EXPECT_EQ(req.Port, 8080);
    EXPECT_EQ(req.Host, "");
    auto lch = zem::NewChannel().value();
    zem::OwnedHandle lours(lch.second);
    s.reply({.ID = req.ID, .Local = "10.0.0.1:8080"}, lch.first);
    auto lsock = listening.get();
    ASSERT_TRUE(lsock);
    auto& l = std::get<std::unique_ptr<Listener>>(*lsock);
    EXPECT_EQ(l->Addr(), (Addr{"tcp", "10.0.0.1", 8080}));
    // An accepted connection arrives as a record with its stream channel.
    auto conn1 = zem::NewChannel().value();
    zem::OwnedHandle conn1Ours(conn1.second);
    // The record holds the local address first and the remote one second; the accepted stream must
    // report the second as its peer.
    std::string rec = platform::json::Marshal(Accepted{"10.0.0.1:8080", "10.0.0.7:5555"});
    zem::Handle give = conn1.first;
    ASSERT_TRUE(zem::WriteMsg(lours.Get(), rec, std::span(&give, 1)));
    auto accepted = l->Accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)->RemoteAddr(), (Addr{"tcp", "10.0.0.7", 5555}));
    ASSERT_TRUE(l->Close());
    EXPECT_TRUE(peerClosed(lours.Get()));

    auto refused = std::async(std::launch::async, [&] {
        return SocketOn(*s.Client, std::nullopt, SocketType::Datagram, std::nullopt, Addr{"udp", "10.0.0.2", 53});
    });
    req = s.Request().value();
    EXPECT_EQ(req.Network, "udp");
    // Without a deadline the request's timeout stays 0.
    EXPECT_EQ(req.Timeout, 0);
    s.reply({.ID = req.ID, .Error = "connection refused"});
    auto r = refused.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(SystemError(ECONNREFUSED)));

    // Runs on the test's own thread with no reply scripted, so the address must be refused before
    // any request goes out; otherwise the call would block.
    auto unsupported = SocketOn(*s.Client, std::nullopt, SocketType::Stream, std::nullopt, Addr{"unix", "/x", 0});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().Message(), "network: unsupported address /x:0");
}

}  // namespace
}  // namespace network
