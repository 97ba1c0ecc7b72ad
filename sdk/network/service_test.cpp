// The client library against the real `network` program, with a user-mode
// network device whose gateway 10.0.2.2 leads to this host's loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <gtest/gtest.h>

#include "sdk/network/client.h"
#include "sdk/network/errors.h"
#include "sdk/network/sockets.h"
#include "sdk/zem/channel.h"
#include "tests/network/running_service.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A socket of this host bound to the loopback.
struct HostSocket {
    int FD = -1;
    uint16_t Port = 0;
    explicit HostSocket(int type) {
        FD = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below, so tests do
        // not compete for fixed numbers.
        sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        ::bind(FD, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Once the socket listens, the kernel completes connections by itself, so a dial can
        // succeed before the test calls accept4.
        if (type == SOCK_STREAM) ::listen(FD, 8);
        socklen_t n = sizeof a;
        ::getsockname(FD, reinterpret_cast<sockaddr*>(&a), &n);
        Port = ntohs(a.sin_port);
    }
    ~HostSocket() { ::close(FD); }
};

// Without the shift the bytes would repeat every 256 positions, and a lost or doubled block of
// that size would go unseen between neighbours. The shift adds one for every 512 bytes: byte 0 is
// 0, byte 256 is 0 again, but byte 512 is 1.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + (i >> 9));
    return b;
}

// Reads from a host descriptor until its end.
Bytes drain(int fd) {
    Bytes out, buf(65536);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // An error ends the loop just like the end of the stream, so a reset connection shows up
        // as missing bytes in the caller's comparison.
        if (n <= 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

class AgainstService : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = testing::RunningService::Start();
        ASSERT_TRUE(s) << s.error().Message();
        service_ = std::move(*s);
        // The tests dial at once, so set-up waits until the interface has its address.
        auto up = service_->Status().WaitUp();
        ASSERT_TRUE(up) << "no lease: " << up.error().Message();
    }
    // A connection of an app with this manifest, as the spawner would make it.
    // The fixture keeps it until the service has ended, which ends its reader.
    Conn& connectAs(std::string_view name, std::string_view title = "") {
        auto ends = zem::NewChannel().value();
        zem::OwnedHandle ours(ends.first), theirs(ends.second);
        std::string manifest = testing::RunningService::Manifest(name, {"network"}, title);
        zem::Handle give = theirs.Get();
        auto w = zem::WriteMsg(service_->Connections(), manifest, std::span(&give, 1));
        EXPECT_TRUE(w) << w.error().Message();
        // After a successful write the handle belongs to the receiver, so it is released without
        // being closed. If the write failed, theirs still owns it and closes it.
        if (w) (void)theirs.Release();
        conns_.push_back(std::make_unique<Conn>(std::move(ours)));
        return *conns_.back();
    }
    std::unique_ptr<Stream> dial(Conn& c, uint16_t port) {
        auto s = SocketOn(c, platform::MonoNow() + 10s, SocketType::Stream, std::nullopt,
                          Addr{"tcp", "10.0.2.2", port});
        EXPECT_TRUE(s) << s.error().Message();
        // On failure the test is already marked as failed and the caller gets nullptr, which it
        // has to check before use.
        return s ? std::move(std::get<std::unique_ptr<Stream>>(*s)) : nullptr;
    }
    std::vector<std::unique_ptr<Conn>> conns_;  // destroyed after the service
    // Must stay declared after conns_: members are destroyed in reverse order, so the service ends
    // first and the connections' readers can finish.
    std::unique_ptr<testing::RunningService> service_;
};

TEST_F(AgainstService, StreamsBothWaysThroughCreditAndHalfClose) {
    auto& c = connectAs("files");  // a system service: no question
    HostSocket host(SOCK_STREAM);
    auto s = dial(c, host.Port);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->RemoteAddr(), (Addr{"tcp", "10.0.2.2", host.Port}));
    EXPECT_EQ(s->LocalAddr().IP, "10.0.2.15");
    int peer = ::accept4(host.FD, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    // Far beyond the window, so that only credit keeps it flowing.
    const Bytes down = pattern(1 << 20);
    // The peer's write blocks once the window is full, so it needs its own thread; on this one it
    // would never get to the Read loop that frees the window.
    auto writing = std::async(std::launch::async, [&] {
        size_t at = 0;
        while (at < down.size()) {
            ssize_t n = ::write(peer, down.data() + at, down.size() - at);
            if (n <= 0) return false;
            at += size_t(n);
        }
        // Closing only the sending side gives the client its end of stream while the peer can
        // still read what the client sent.
        return ::shutdown(peer, SHUT_WR) == 0;
    });
    const Bytes up = pattern(70000);
    ASSERT_EQ(s->Write(up).value_or(0), up.size());
    // Ends only the client's sending direction; the reads below go on over the same socket.
    ASSERT_TRUE(s->CloseWrite());

    // The buffer is smaller than the stream's own, so a Read may take part of a message and the
    // next call must deliver the rest without a gap.
    Bytes got, buf(20000);
    for (;;) {
        auto n = s->Read(buf);
        if (!n) {
            EXPECT_TRUE(n.error().Is(platform::ErrEOF)) << n.error().Message();
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(writing.get());
    EXPECT_TRUE(got == down) << "received " << got.size() << " bytes";
    // drain comes back only when the peer sees the connection's end, so this checks CloseWrite as
    // well as the bytes.
    EXPECT_TRUE(drain(peer) == up) << "the peer did not get the client's bytes and end";
    EXPECT_TRUE(s->Close());
    ::close(peer);
}

TEST_F(AgainstService, FailuresBecomeErrorKinds) {
    auto& c = connectAs("files");
    int port = 0;
    {
        HostSocket closed(SOCK_STREAM);  // a port nobody listens on once closed
        // The number outlives the socket, which the end of this block closes before the dial.
        port = closed.Port;
    }
    auto refused = SocketOn(c, platform::MonoNow() + 10s, SocketType::Stream, std::nullopt,
                            Addr{"tcp", "10.0.2.2", uint16_t(port)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(SystemError(ECONNREFUSED)) || refused.error().Is(SystemError(ECONNRESET)))
        << refused.error().Message();

    // An app the user refuses.
    auto& app = connectAs("stranger", "Stranger");
    // The call waits for the user's answer, so it runs on another thread while this one plays the
    // compositor and refuses.
    auto asking = std::async(std::launch::async, [&] { return app.call({.Op = "ask", .Reason = "to test"}); });
    auto q = service_->Status().NextQuestion();
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(service_->Status().Reply(q->ID, false));
    auto asked = asking.get();
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().Message(), "permission denied: not allowed to use the network");
    // Nobody answers a question this time, so the earlier refusal has to hold for the new request.
    // Here the error has gone through socketError and is tested by kind, not by text.
    auto denied = SocketOn(app, std::nullopt, SocketType::Stream, std::nullopt, Addr{"tcp", "10.0.2.2", 80});
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().Is(ErrPermission)) << denied.error().Message();
}

TEST_F(AgainstService, CallClosesTheSocketHandleItDoesNotReturn) {
    auto& c = connectAs("files");
    HostSocket host(SOCK_STREAM);
    auto r = c.call({.Op = "dial", .Host = "10.0.2.2", .Network = "tcp", .Port = host.Port});
    ASSERT_TRUE(r) << r.error().Message();
    int peer = ::accept4(host.FD, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // call returns only the reply, so nobody else could close the socket handle that came with it.
    // If it stayed open, the peer would see no end and drain would block.
    EXPECT_TRUE(drain(peer).empty());  // ends: the service closed the connection
    ::close(peer);
}

TEST_F(AgainstService, DatagramsToAndFromTheHost) {
    auto& c = connectAs("files");
    HostSocket host(SOCK_DGRAM);
    auto sock = SocketOn(c, std::nullopt, SocketType::Datagram, std::nullopt, Addr{"udp", "10.0.2.2", host.Port});
    ASSERT_TRUE(sock) << sock.error().Message();
    auto& p = std::get<std::unique_ptr<PacketConn>>(*sock);
    ASSERT_EQ(p->RemoteAddr(), (Addr{"udp", "10.0.2.2", host.Port}));
    ASSERT_TRUE(p->Write(Bytes{'p', 'i', 'n', 'g'}));
    char buf[16];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    // The sender's address is kept because the pong has to go back to exactly that address.
    ssize_t got = ::recvfrom(host.FD, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    ASSERT_EQ(got, 4);
    ASSERT_EQ(::sendto(host.FD, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), n), 4);
    // A lost datagram then fails the test instead of hanging it. This deadline is in platform::Now
    // time, while SocketOn takes platform::MonoNow time.
    p->SetReadDeadline(platform::Now() + 10s);
    Bytes in(16);
    auto r = p->ReadFrom(in);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(in.begin(), in.begin() + r->first), "pong");
    EXPECT_EQ(r->second, (Addr{"udp", "10.0.2.2", host.Port}));
    EXPECT_TRUE(p->Close());
}

}  // namespace
}  // namespace network
