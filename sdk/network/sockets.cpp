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
    if (closed.exchange(true)) return platform::Fail(ErrClosedConn);
    zem::Handle h = ch.Release();
    return zem::Close(h);
}

}  // namespace

// ---- stream

stream::stream(zem::OwnedHandle c, Addr l, Addr r)
    : ch(std::move(c)), local(std::move(l)), remote(std::move(r)), buf(streamBuffer) {}

platform::Status stream::receive() {
    auto got = zem::ReadMsg(ch.Get(), buf, {});
    if (!got) {
        if (!got.error().Is(zem::ErrShouldWait)) {
            err = systemError(ECONNRESET);
            return platform::Ok();
        }
        auto w = wait(ch.Get(), zem::SigReadable, dl.read.load());
        if (!w && w.error().Is(platform::ErrEOF)) {
            err = systemError(ECONNRESET);  // the service closed the channel
            return platform::Ok();
        }
        return w;  // a deadline is not stored: a later read may go on
    }
    std::span<const uint8_t> msg(buf.data(), got->bytes);
    if (msg.empty()) return platform::Ok();
    switch (msg[0]) {
    case FrameData:
        pending.insert(pending.end(), msg.begin() + 1, msg.end());
        break;
    case FrameEOF:
        eof = true;
        break;
    case FrameError:
        err = socketError(platform::Error::New(std::string(msg.begin() + 1, msg.end())));
        break;
    default:
        break;
    }
    return platform::Ok();
}

platform::Result<size_t> stream::Read(std::span<uint8_t> b) {
    std::lock_guard lock(rmu);
    while (pending.empty()) {
        if (closed.load()) return platform::Fail(ErrClosedConn);
        if (err) return platform::Fail(*err);
        if (eof) return platform::Fail(platform::ErrEOF);
        TRY(receive());
    }
    const size_t n = std::min(b.size(), pending.size());
    std::copy_n(pending.begin(), n, b.begin());
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(n));
    unpaid += uint32_t(n);
    if (unpaid > creditAfter) credit();
    return n;
}

void stream::credit() {
    // Without waiting: credit that cannot go now goes with a later read.
    if (zem::Write(ch.Get(), creditMessage(unpaid))) unpaid = 0;
}

platform::Result<size_t> stream::Write(std::span<const uint8_t> p) {
    std::lock_guard lock(wmu);
    std::vector<uint8_t> msg;
    for (size_t at = 0; at < p.size();) {
        if (closed.load()) return platform::Fail(ErrClosedConn);
        const size_t n = std::min(p.size() - at, MaxFrame);
        msg.assign(1, FrameData);
        msg.insert(msg.end(), p.begin() + ptrdiff_t(at), p.begin() + ptrdiff_t(at + n));
        auto w = zem::Write(ch.Get(), msg);
        if (!w && w.error().Is(zem::ErrShouldWait)) {
            auto ready = wait(ch.Get(), zem::SigWritable, dl.write.load());
            if (!ready) {
                if (ready.error().Is(platform::ErrEOF)) return platform::Fail(systemError(EPIPE));
                return platform::Fail(ready.error());
            }
            continue;
        }
        if (!w) return platform::Fail(systemError(EPIPE));
        at += n;
    }
    return p.size();
}

platform::Status stream::Close() { return closeOnce(closed, ch); }

platform::Status stream::CloseWrite() {
    if (closed.load()) return platform::Fail(ErrClosedConn);
    const uint8_t msg = FrameEOF;
    std::lock_guard lock(wmu);  // after the data already written
    return zem::Write(ch.Get(), std::span(&msg, 1));
}

// ---- listener

platform::Result<std::unique_ptr<stream>> listener::Accept() {
    std::vector<uint8_t> msg(4096);
    for (;;) {
        if (closed.load()) return platform::Fail(ErrClosedConn);
        std::array<zem::Handle, 1> hs{};
        auto got = zem::ReadMsgWait(ch.Get(), msg, hs);
        if (!got) return platform::Fail(closed.load() ? ErrClosedConn : got.error());
        zem::OwnedHandle h(got->handles == 1 ? hs[0] : zem::NoHandle);
        auto rec = platform::json::Unmarshal<Accepted>(
            std::string_view(reinterpret_cast<const char*>(msg.data()), got->bytes));
        if (!rec || !h) continue;  // not an accepted connection: nothing to hand out
        return std::make_unique<stream>(std::move(h), parseAddr("tcp", rec->Local).value_or(network::Addr{.Net = "tcp"}),
                                        parseAddr("tcp", rec->Remote).value_or(network::Addr{.Net = "tcp"}));
    }
}

platform::Status listener::Close() { return closeOnce(closed, ch); }

// ---- packetConn

platform::Result<std::pair<size_t, Addr>> packetConn::ReadFrom(std::span<uint8_t> b) {
    std::vector<uint8_t> msg(65536);
    while (!closed.load()) {
        auto got = zem::ReadMsg(ch.Get(), msg, {});
        if (!got && got.error().Is(zem::ErrShouldWait)) {
            TRY(wait(ch.Get(), zem::SigReadable, dl.read.load()));
            continue;
        }
        if (!got) break;
        std::span<const uint8_t> m(msg.data(), got->bytes);
        auto from = DatagramHeader::Parse(m);
        if (!from) continue;
        auto payload = m.subspan(DatagramHeader::Size);
        const size_t n = std::min(b.size(), payload.size());
        std::copy_n(payload.begin(), n, b.begin());
        return std::pair{n, Addr{"udp", from->Addr.String(), from->Port}};
    }
    return platform::Fail(ErrClosedConn);
}

platform::Result<size_t> packetConn::WriteTo(std::span<const uint8_t> p, const Addr& to) {
    auto ip = to.Net == "udp" ? ipv4Of(to) : std::nullopt;
    if (!ip) return platform::Fail(platform::Error::New("network: not an IPv4 UDP address"));
    auto msg = DatagramHeader{*ip, to.Port}.Message(p);
    if (closed.load() || !zem::Write(ch.Get(), msg)) return platform::Fail(ErrClosedConn);
    return p.size();
}

platform::Result<size_t> packetConn::Read(std::span<uint8_t> b) {
    auto got = TRY(ReadFrom(b));
    return got.first;
}

platform::Result<size_t> packetConn::Write(std::span<const uint8_t> p) {
    if (!remote) return platform::Fail(platform::Error::New("network: not connected"));
    return WriteTo(p, *remote);
}

platform::Status packetConn::Close() { return closeOnce(closed, ch); }

// ---- dnsConn

platform::Result<size_t> dnsConn::Write(std::span<const uint8_t> p) {
    std::lock_guard lock(mu);
    query.insert(query.end(), p.begin(), p.end());
    if (query.size() < 2) return p.size();
    const size_t length = inet::get16(query.data());
    if (query.size() < 2 + length) return p.size();
    Request req{.Op = "dns", .Query = std::vector<uint8_t>(query.begin() + 2, query.begin() + 2 + ptrdiff_t(length))};
    query.clear();  // bytes beyond the first message go with it
    auto r = TRY(service.call(std::move(req)));
    answer.clear();
    inet::append16(answer, uint16_t(r.Answer.size()));
    answer.insert(answer.end(), r.Answer.begin(), r.Answer.end());
    return p.size();
}

platform::Result<size_t> dnsConn::Read(std::span<uint8_t> b) {
    std::lock_guard lock(mu);
    if (answer.empty()) return platform::Fail(platform::ErrEOF);
    const size_t n = std::min(b.size(), answer.size());
    std::copy_n(answer.begin(), n, b.begin());
    answer.erase(answer.begin(), answer.begin() + ptrdiff_t(n));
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
    conn* c = processConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return socketOn(*c, deadline, type, local, remote);
}

platform::Result<Socket> socketOn(conn& service, std::optional<platform::MonoTime> deadline, SocketType type,
                                  const std::optional<Addr>& local, const std::optional<Addr>& remote) {
    const std::string net = type == SocketType::Datagram ? "udp" : "tcp";
    Request req{.Network = net};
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
        if (local) req.Port = local->Port;
    }
    auto r = service.callHandle(std::move(req));
    if (!r) return platform::Fail(socketError(r.error()));
    const Addr empty{.Net = net};
    auto localAddr = parseAddr(net, r->r.Local);
    if (net == "udp")
        return Socket(std::make_unique<packetConn>(std::move(r->h), localAddr.value_or(empty), parseAddr(net, r->r.Remote)));
    if (!remote) return Socket(std::make_unique<listener>(std::move(r->h), localAddr.value_or(empty)));
    return Socket(std::make_unique<stream>(std::move(r->h), localAddr.value_or(empty),
                                           parseAddr(net, r->r.Remote).value_or(empty)));
}

platform::Result<std::unique_ptr<dnsConn>> dialDNS(std::string_view, std::string_view) {
    conn* c = processConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return std::make_unique<dnsConn>(*c);
}

}  // namespace network
