/*
 * Answers DHCP discovers and requests from a background thread, spoiling the replies the test
 * selects. The thread runs serve, which hands each datagram to answer; that parses it with
 * readClient, records it, builds a sound reply, lets the lie alter it and sends it. The recorded
 * messages are shared with the test's thread under a mutex, while the first transaction id stays
 * with the serving thread. Start creates the socket and the stop event before the thread that
 * polls them, and the destructor signals that event and joins.
 */
#include "tests/interop/lying_dhcp_server.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "inet/records/wire.h"
#include "tests/interop/netns_thread.h"

namespace interop {

namespace {

// Reads errno, so it has to be called straight after the call that failed.
platform::Error systemError(const std::string& what) {
    return platform::Error::New(fmt::format("lying DHCP server: {}: {}", what, std::strerror(errno)));
}

// Port 67 on the one interface, able to answer by broadcast: a limited
// broadcast has no route of its own, so the socket is bound to the device.
platform::Result<platform::Fd> serverSocket(const std::string& ifname) {
    // Non-blocking, because serve reads until nothing is left; a blocking recv there would keep
    // the thread from noticing the stop event.
    platform::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return platform::Fail(systemError("socket"));
    int one = 1;
    if (::setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        return platform::Fail(systemError("SO_BROADCAST"));
    if (::setsockopt(s.Get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), socklen_t(ifname.size())) != 0)
        return platform::Fail(systemError("SO_BINDTODEVICE " + ifname));
    // The address stays zero, INADDR_ANY, so that broadcasts from clients without an address are
    // received too.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(inet::dhcpServerPort);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return platform::Fail(systemError("bind port 67"));
    return s;
}

// A client's message: a request (op 1) whose options are well formed.
struct ClientMessage {
    uint32_t XID = 0;
    // Zero while the client has no address yet; answer picks the reply's destination by it.
    inet::IPAddr Ciaddr;
    inet::HardwareAddr Chaddr;
    uint8_t Type = 0;
    std::optional<inet::IPAddr> Requested;
};

// Gives nothing for a message that is too short, is not a request, lacks the cookie or has an
// option running past the end. The size is tested first because the other reads rely on it. The
// end option may be missing, and of a repeated option the last copy counts.
std::optional<ClientMessage> readClient(std::span<const uint8_t> m) {
    if (m.size() < inet::dhcpFixed || m[0] != 1 ||
        !std::equal(std::begin(inet::dhcpCookie), std::end(inet::dhcpCookie), m.begin() + inet::dhcpCookieAt))
        return std::nullopt;
    ClientMessage c;
    c.XID = inet::Get32(&m[inet::dhcpXidAt]);
    c.Ciaddr = inet::GetIP(&m[inet::dhcpCiaddrAt]);
    std::copy_n(m.begin() + inet::dhcpChaddrAt, c.Chaddr.Bytes.size(), c.Chaddr.Bytes.begin());
    for (size_t at = inet::dhcpFixed; at < m.size();) {
        const uint8_t code = m[at++];
        // End and pad are single bytes with no length after them, so they are handled before a
        // length is read.
        if (code == inet::optEnd) break;
        if (code == inet::optPad) continue;
        // With the length byte at 248 of a 250-byte message, one byte is left, so a length of 4 is
        // rejected. Testing `at` first keeps the subtraction from wrapping.
        if (at >= m.size() || m[at] > m.size() - at - 1) return std::nullopt;
        const size_t n = m[at++];
        // An option of the wrong length is skipped, not rejected, which leaves Type at 0.
        if (code == inet::optType && n == 1) c.Type = m[at];
        if (code == inet::optRequested && n == 4) c.Requested = inet::GetIP(&m[at]);
        at += n;
    }
    return c;
}

}  // namespace

// The new copy goes to the end, so the order can change: setting the subnet of a sound reply moves
// it behind the DNS option. To send an option twice, append to Options directly.
void SetOption(inet::testing::DHCPReply& r, uint8_t code, std::vector<uint8_t> value) {
    std::erase_if(r.Options, [code](const inet::DHCPOption& o) { return o.Code == code; });
    r.Options.push_back({code, std::move(value)});
}

platform::Result<std::unique_ptr<LyingDHCPServer>> LyingDHCPServer::Start(const std::string& netns,
                                                                           const std::string& ifname,
                                                                           SoundLease lease, DHCPLie lie,
                                                                           std::shared_ptr<inet::DHCPClock> clock) {
    std::unique_ptr<LyingDHCPServer> s(new LyingDHCPServer(lease, std::move(lie), std::move(clock)));
    // A socket keeps the network namespace it was created in, so the serving thread can use it
    // without entering that namespace.
    s->socket_ = TRY(MakeInNetns(netns, [&] { return serverSocket(ifname); }));
    s->stop_ = platform::Fd(::eventfd(0, EFD_CLOEXEC));
    if (!s->stop_.Valid()) return platform::Fail(systemError("eventfd"));
    // The raw pointer stays good: moving the unique_ptr does not move the server, and the
    // destructor joins the thread before the members go.
    s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
    return s;
}

LyingDHCPServer::~LyingDHCPServer() {
    // serve never reads the event, so it stays readable and the stop is noticed even if the thread
    // is busy answering now.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    // Not joinable when Start failed before it made the thread.
    if (thread_.joinable()) thread_.join();
}

// Returns a copy, so the caller can go through it while the thread adds more.
std::vector<HeardDHCP> LyingDHCPServer::Heard() const {
    std::lock_guard lock(mu_);
    return heard_;
}

void LyingDHCPServer::serve() {
    for (;;) {
        pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = ::recv(socket_.Get(), buf, sizeof buf, 0)) > 0) answer({buf, size_t(n)});
    }
}

// "First" means the transaction, not the message: a retransmitted discover with the same xid gets
// the spoiled offer again.
bool LyingDHCPServer::lies(uint8_t type, uint32_t xid) const {
    switch (lie_.In) {
        case LieIn::EveryAnswer: return true;
        case LieIn::FirstOffer: return type == inet::dhcpOffer && xid == firstXid_;
        case LieIn::FirstAck: return type == inet::dhcpAck && xid == firstXid_;
    }
    return false;
}

// A fresh value each time, so what Spoil changes does not carry over into later replies.
inet::testing::DHCPReply LyingDHCPServer::soundReply(uint8_t type, uint32_t xid,
                                                     const inet::HardwareAddr& client) const {
    // A /24 prefix gives 255.255.255.0.
    const uint32_t mask = lease_.Addr.Mask();
    return {
        .Type = type,
        .xid = xid,
        .yiaddr = lease_.Addr.Addr,
        .Chaddr = client,
        .Options = {{inet::optServer, inet::testing::AddrBytes(lease_.Server)},
                    {inet::optLease, inet::testing::SecondsBytes(lease_.Seconds)},
                    {inet::optSubnet, inet::testing::AddrBytes(inet::IPAddr::FromUint32(mask))},
                    {inet::optRouter, inet::testing::AddrBytes(lease_.Server)},
                    {inet::optDNS, inet::testing::AddrBytes(lease_.Server)}},
    };
}

void LyingDHCPServer::answer(std::span<const uint8_t> message) {
    auto c = readClient(message);
    if (!c) return;
    {
        // Recorded before the reply goes out, so a client that holds a lease finds its request in
        // Heard() already. Messages that get no answer, such as declines, are kept too. The lock
        // is released before Spoil and the send.
        std::lock_guard lock(mu_);
        heard_.push_back({clock_->Now(), c->XID, c->Type, c->Requested});
    }
    // Set by the first well-formed message of whatever type, and before lies compares against it.
    if (!firstXid_) firstXid_ = c->XID;
    uint8_t type = 0;
    if (c->Type == inet::dhcpDiscover) type = inet::dhcpOffer;
    if (c->Type == inet::dhcpRequest) type = inet::dhcpAck;
    if (type == 0) return;  // a decline, or anything else: no answer

    inet::testing::DHCPReply reply = soundReply(type, c->XID, c->Chaddr);
    // The lie edits the reply before it is encoded; the destination below comes from the client's
    // message, so a false yiaddr does not redirect the answer.
    if (lies(type, c->XID)) lie_.Spoil(reply);
    const std::vector<uint8_t> bytes = inet::testing::DHCPReplyBytes(reply);
    // A renewal comes from the client's address and is answered there; an
    // acquisition, from a client with none yet, by broadcast.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(inet::dhcpClientPort);
    to.sin_addr.s_addr = htonl(c->Ciaddr == inet::IPAddr{} ? 0xffffffffu : c->Ciaddr.Uint32());
    (void)::sendto(socket_.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace interop
