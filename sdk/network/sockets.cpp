/*
 * Turns requests to the network service into socket objects and moves their data over zem
 * channels. SocketOn sends a dial or listen request and wraps the returned handle in the class
 * that fits the socket type and addresses. A Stream exchanges typed frames and pays for consumed
 * bytes with credit, a PacketConn puts an address header before each datagram, and a Listener
 * receives a handle with each accepted connection. These three share closeOnce for closing. A
 * DNSConn has no channel of its own: it collects a query and sends it as a call on the service's
 * connection.
 */
#include "sdk/network/sockets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "platform/json.h"
#include "sdk/network/client.h"
#include "sdk/network/errors.h"
#include "sdk/network/frames.h"
#include "sdk/zem/channel.h"

namespace network {
namespace {

// A data message and some room.
constexpr size_t streamBuffer = 32833;
// Credit goes out once more than this many bytes were consumed.
constexpr uint32_t creditAfter = 32767;

platform::Status closeOnce(std::atomic<bool>& closed, zem::OwnedHandle& ch) {
    // The exchange lets exactly one caller through, even when two threads close at once; the
    // others get ErrClosedConn. Release then takes the handle out of its owner, so the destructor
    // does not close it a second time.
    if (closed.exchange(true)) return platform::Fail(ErrClosedConn);
    zem::Handle h = ch.Release();
    return zem::Close(h);
}

}  // namespace

// ---- Stream

Stream::Stream(zem::OwnedHandle c, Addr l, Addr r)
    : ch_(std::move(c)), local_(std::move(l)), remote_(std::move(r)), buf_(streamBuffer) {}

// Makes one step for Read: takes one message or waits for one. Ok means only that the state should
// be looked at again, not that data came. It overwrites buf_, so it may run only with rmu_ held
// and no pending bytes left.
platform::Status Stream::receive() {
    auto got = zem::ReadMsg(ch_.Get(), buf_, {});
    if (!got) {
        if (!got.error().Is(zem::ErrShouldWait)) {
            // Stored, so that later reads fail in the same way without touching the channel.
            err_ = SystemError(ECONNRESET);
            return platform::Ok();
        }
        // A successful wait takes no message; it returns Ok and Read's loop calls again to fetch
        // it.
        auto w = wait(ch_.Get(), zem::SigReadable, dl_.Read.load());
        if (!w && w.error().Is(platform::ErrEOF)) {
            err_ = SystemError(ECONNRESET);  // the service closed the channel
            return platform::Ok();
        }
        return w;  // a deadline is not stored: a later read may go on
    }
    std::span<const uint8_t> msg(buf_.data(), got->Bytes);
    if (msg.empty()) return platform::Ok();
    switch (msg[0]) {
    case FrameData:
        // Skips the type byte. A message of 5 bytes leaves positions 1 to 4 pending; one with the
        // type alone leaves nothing, and Read goes on to the next message instead of returning 0.
        pendingAt_ = 1;
        pendingEnd_ = msg.size();
        break;
    case FrameEOF:
        eof_ = true;
        break;
    case FrameError:
        // The bytes after the type are the error's text, from which socketError makes the error
        // that Read reports.
        err_ = socketError(platform::Error::New(std::string(msg.begin() + 1, msg.end())));
        break;
    default:
        break;
    }
    return platform::Ok();
}

platform::Result<size_t> Stream::Read(std::span<uint8_t> b) {
    std::lock_guard lock(rmu_);
    // Pending bytes are handed out before the closed, error and end states are looked at, so data
    // that came ahead of the end is not lost.
    while (pendingAt_ == pendingEnd_) {
        if (closed_.load()) return platform::Fail(ErrClosedConn);
        if (err_) return platform::Fail(*err_);
        if (eof_) return platform::Fail(platform::ErrEOF);
        TRY(receive());
    }
    // What does not fit stays pending: of 100 bytes, a 30-byte buffer takes 30 and the next call
    // starts at the 31st.
    const size_t n = std::min(b.size(), pendingEnd_ - pendingAt_);
    std::copy_n(pending().begin(), n, b.begin());
    pendingAt_ += n;
    // Counts bytes as the caller takes them, not as they arrive, so a slow reader holds the sender
    // back.
    unpaid_ += uint32_t(n);
    // With reads of 20000 bytes the first sends nothing, and the second brings the sum to 40000,
    // which goes out as one credit message.
    if (unpaid_ > creditAfter) credit();
    return n;
}

// Needs rmu_, which guards unpaid_. The count is cleared only after a successful write, so 40000
// that could not go and 1000 read later go out together as 41000.
void Stream::credit() {
    // Without waiting: credit that cannot go now goes with a later read.
    if (zem::Write(ch_.Get(), CreditMessage(unpaid_))) unpaid_ = 0;
}

platform::Result<size_t> Stream::Write(std::span<const uint8_t> p) {
    // Keeps the frames of two writers from mixing and guards the reused message_ buffer. Reading
    // has its own lock, so a blocked write does not stop a reader.
    std::lock_guard lock(wmu_);
    std::vector<uint8_t>& msg = message_;
    for (size_t at = 0; at < p.size();) {
        if (closed_.load()) return platform::Fail(ErrClosedConn);
        const size_t n = std::min(p.size() - at, MaxFrame);
        msg.assign(1, FrameData);
        msg.insert(msg.end(), p.begin() + ptrdiff_t(at), p.begin() + ptrdiff_t(at + n));
        auto w = zem::Write(ch_.Get(), msg);
        if (!w && w.error().Is(zem::ErrShouldWait)) {
            // The channel is full. Nothing was sent, so at stays where it is and the loop builds
            // the same frame again once there is room, after checking closed_ anew. A passed
            // deadline is returned as it is, while a closed channel becomes EPIPE.
            auto ready = wait(ch_.Get(), zem::SigWritable, dl_.Write.load());
            if (!ready) {
                if (ready.error().Is(platform::ErrEOF)) return platform::Fail(SystemError(EPIPE));
                return platform::Fail(ready.error());
            }
            continue;
        }
        if (!w) return platform::Fail(SystemError(EPIPE));
        at += n;
    }
    return p.size();
}

platform::Status Stream::Close() { return closeOnce(closed_, ch_); }

platform::Status Stream::CloseWrite() {
    if (closed_.load()) return platform::Fail(ErrClosedConn);
    const uint8_t msg = FrameEOF;
    std::lock_guard lock(wmu_);  // after the data already written
    return zem::Write(ch_.Get(), std::span(&msg, 1));
}

// ---- Listener

platform::Result<std::unique_ptr<Stream>> Listener::Accept() {
    std::vector<uint8_t> msg(4096);
    for (;;) {
        if (closed_.load()) return platform::Fail(ErrClosedConn);
        std::array<zem::Handle, 1> hs{};
        auto got = zem::ReadMsgWait(ch_.Get(), msg, hs);
        // A Close during the wait makes the read fail; checking closed_ again reports that as
        // ErrClosedConn and not as a channel error.
        if (!got) return platform::Fail(closed_.load() ? ErrClosedConn : got.error());
        // Ownership is taken before the record is parsed, so a handle that came with an unreadable
        // record is closed when the loop continues.
        zem::OwnedHandle h(got->Handles == 1 ? hs[0] : zem::noHandle);
        auto rec = platform::json::Unmarshal<Accepted>(
            std::string_view(reinterpret_cast<const char*>(msg.data()), got->Bytes));
        if (!rec || !h) continue;  // not an accepted connection: nothing to hand out
        // An address that cannot be parsed does not cost the connection: the stream gets an Addr
        // with only its network name set.
        return std::make_unique<Stream>(std::move(h), ParseAddr("tcp", rec->Local).value_or(network::Addr{.Net = "tcp"}),
                                        ParseAddr("tcp", rec->Remote).value_or(network::Addr{.Net = "tcp"}));
    }
}

platform::Status Listener::Close() { return closeOnce(closed_, ch_); }

// ---- PacketConn

platform::Result<std::pair<size_t, Addr>> PacketConn::ReadFrom(std::span<uint8_t> b) {
    std::vector<uint8_t> msg(65536);
    while (!closed_.load()) {
        auto got = zem::ReadMsg(ch_.Get(), msg, {});
        if (!got && got.error().Is(zem::ErrShouldWait)) {
            // Only waits; the message is read in the next round. A passed deadline leaves the
            // method here through TRY.
            TRY(wait(ch_.Get(), zem::SigReadable, dl_.Read.load()));
            continue;
        }
        if (!got) break;
        std::span<const uint8_t> m(msg.data(), got->Bytes);
        auto from = DatagramHeader::Parse(m);
        // Messages that are not datagrams are skipped, and the caller goes on waiting.
        if (!from) continue;
        auto payload = m.subspan(DatagramHeader::Size);
        // A datagram is delivered once, cut to the buffer: of 100 payload bytes, 16 reach a
        // 16-byte buffer and the other 84 are dropped.
        const size_t n = std::min(b.size(), payload.size());
        std::copy_n(payload.begin(), n, b.begin());
        return std::pair{n, Addr{"udp", from->Addr.String(), from->Port}};
    }
    return platform::Fail(ErrClosedConn);
}

platform::Result<size_t> PacketConn::WriteTo(std::span<const uint8_t> p, const Addr& to) {
    auto ip = to.Net == "udp" ? IPv4Of(to) : std::nullopt;
    if (!ip) return platform::Fail(platform::Error::New("network: not an IPv4 UDP address"));
    auto msg = DatagramHeader{*ip, to.Port}.Message(p);
    if (closed_.load() || !zem::Write(ch_.Get(), msg)) return platform::Fail(ErrClosedConn);
    return p.size();
}

platform::Result<size_t> PacketConn::Read(std::span<uint8_t> b) {
    auto got = TRY(ReadFrom(b));
    return got.first;
}

platform::Result<size_t> PacketConn::Write(std::span<const uint8_t> p) {
    // Without a remote address there is no default destination, and only WriteTo can send.
    if (!remote_) return platform::Fail(platform::Error::New("network: not connected"));
    return WriteTo(p, *remote_);
}

platform::Status PacketConn::Close() { return closeOnce(closed_, ch_); }

// ---- DNSConn

platform::Result<size_t> DNSConn::Write(std::span<const uint8_t> p) {
    std::lock_guard lock(mu_);
    // The caller may cut its message anywhere. With a length of 30, nothing is sent until 32 bytes
    // have gathered; until then the returned size means only that the bytes were kept.
    query_.insert(query_.end(), p.begin(), p.end());
    if (query_.size() < 2) return p.size();
    const size_t length = inet::Get16(query_.data());
    if (query_.size() < 2 + length) return p.size();
    Request req{.Op = "dns", .Query = std::vector<uint8_t>(query_.begin() + 2, query_.begin() + 2 + ptrdiff_t(length))};
    query_.clear();  // bytes beyond the first message go with it
    // The lock stays held during the call, so a Read that starts meanwhile waits for the answer
    // instead of finding none.
    auto r = TRY(service_.call(std::move(req)));
    // A new answer replaces what was left unread of the one before.
    answer_.clear();
    inet::Append16(answer_, uint16_t(r.Answer.size()));
    answer_.insert(answer_.end(), r.Answer.begin(), r.Answer.end());
    return p.size();
}

platform::Result<size_t> DNSConn::Read(std::span<uint8_t> b) {
    std::lock_guard lock(mu_);
    // Read does not wait for data: without an answer it reports the end at once, so a complete
    // query has to be written first. Even an empty answer yields its two length bytes.
    if (answer_.empty()) return platform::Fail(platform::ErrEOF);
    const size_t n = std::min(b.size(), answer_.size());
    std::copy_n(answer_.begin(), n, b.begin());
    answer_.erase(answer_.begin(), answer_.begin() + ptrdiff_t(n));
    return n;
}

// ---- opening

namespace {

platform::Result<std::pair<std::string, uint16_t>> hostPort(const Addr& a) {
    if (a.Net != "tcp" && a.Net != "udp")
        return platform::Fail(platform::Error::New("network: unsupported address " + a.String()));
    return std::pair{a.IP, a.Port};
}

}  // namespace

platform::Result<Socket> socket(std::optional<platform::MonoTime> deadline, SocketType type,
                                const std::optional<Addr>& local, const std::optional<Addr>& remote) {
    Conn* c = ProcessConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return SocketOn(*c, deadline, type, local, remote);
}

platform::Result<Socket> SocketOn(Conn& service, std::optional<platform::MonoTime> deadline, SocketType type,
                                  const std::optional<Addr>& local, const std::optional<Addr>& remote) {
    const std::string net = type == SocketType::Datagram ? "udp" : "tcp";
    Request req{.Network = net};
    // The remote address alone decides between dialling and listening, for both socket types.
    if (remote) {
        auto [host, port] = TRY(hostPort(*remote));
        req.Op = "dial";
        req.Host = host;
        req.Port = port;
        // A deadline already past gives a negative time, for which the
        // service takes its default.
        if (deadline) req.Timeout = (*deadline - platform::MonoNow()).count();
    } else {
        req.Op = "listen";
        // Only the port of local is sent. Without local it stays 0, which the JSON form leaves
        // out.
        if (local) req.Port = local->Port;
    }
    auto r = service.callHandle(std::move(req));
    if (!r) return platform::Fail(socketError(r.error()));
    const Addr empty{.Net = net};
    auto localAddr = ParseAddr(net, r->R.Local);
    // The datagram check comes first because such a socket is a PacketConn whether it was dialled
    // or not; for TCP, a missing remote means a Listener.
    if (net == "udp")
        return Socket(std::make_unique<PacketConn>(std::move(r->H), localAddr.value_or(empty), ParseAddr(net, r->R.Remote)));
    if (!remote) return Socket(std::make_unique<Listener>(std::move(r->H), localAddr.value_or(empty)));
    return Socket(std::make_unique<Stream>(std::move(r->H), localAddr.value_or(empty),
                                           ParseAddr(net, r->R.Remote).value_or(empty)));
}

// Both arguments are ignored, since the service picks the name servers. Nothing is sent yet: the
// first request goes out when a whole query has been written.
platform::Result<std::unique_ptr<DNSConn>> dialDNS(std::string_view, std::string_view) {
    Conn* c = ProcessConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return std::make_unique<DNSConn>(*c);
}

}  // namespace network
