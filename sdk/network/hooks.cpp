/*
 * Sends the HTTP client's connections and name look-ups through the process's connection to the
 * network service. InstallHTTPHooks registers two functions: one opens a stream socket and wraps
 * it in an adapter that forwards each call, the other turns a host into addresses through
 * LookupHost. The look-up itself is done in LookupOn, which writes one length-prefixed DNS query
 * to a DNSConn and then reads the answer back, first its length and then its body.
 */
#include "sdk/network/hooks.h"

#include <array>

#include "inet/records/dns_errors.h"
#include "inet/records/dns_message.h"
#include "inet/records/wire.h"
#include "platform/http/hooks.h"
#include "platform/random.h"
#include "sdk/network/client.h"
#include "sdk/network/sockets.h"

namespace network {
namespace {

// A stream socket as the HTTP client's byte stream.
class HTTPStream final : public platform::http::Stream {
public:
    explicit HTTPStream(std::unique_ptr<network::Stream> s) : s_(std::move(s)) {}
    platform::Result<size_t> Read(std::span<uint8_t> into) override { return s_->Read(into); }
    platform::Result<size_t> Write(std::span<const uint8_t> bytes) override { return s_->Write(bytes); }
    platform::Status Close() override { return s_->Close(); }

private:
    std::unique_ptr<network::Stream> s_;
};

platform::Result<std::unique_ptr<platform::http::Stream>> openStream(platform::http::IPv4 address, uint16_t port,
                                                                   platform::MonoTime deadline) {
    auto sock = TRY(socket(deadline, SocketType::Stream, std::nullopt, Addr{"tcp", address.String(), port}));
    // std::get finds the Stream alternative because SocketOn returns one for a stream type with a
    // remote address.
    return std::make_unique<HTTPStream>(std::move(std::get<std::unique_ptr<Stream>>(sock)));
}

platform::Result<std::vector<platform::http::IPv4>> resolve(const std::string& host, platform::MonoTime) {
    auto addrs = TRY(LookupHost(host));
    std::vector<platform::http::IPv4> out;
    for (const auto& a : addrs) out.push_back(platform::http::IPv4{a.Bytes()});
    return out;
}

// Reads exactly b.size() bytes of the pseudo-connection's answer.
platform::Status readFull(DNSConn& c, std::span<uint8_t> b) {
    // An empty span returns without a read, so a zero-length body does not run into ErrEOF; an
    // answer shorter than b does.
    for (size_t at = 0; at < b.size();) at += TRY(c.Read(b.subspan(at)));
    return platform::Ok();
}

}  // namespace

platform::Result<std::vector<inet::IPAddr>> LookupHost(const std::string& host) {
    Conn* c = ProcessConn();
    if (c == nullptr) return platform::Fail(ErrNotDeclared);
    return LookupOn(*c, host);
}

platform::Result<std::vector<inet::IPAddr>> LookupOn(Conn& service, const std::string& host) {
    // A literal address returns before a DNSConn exists, so it costs no request.
    if (auto a = inet::IPAddr::Parse(host)) return std::vector{*a};
    auto c = std::make_unique<DNSConn>(service);
    const uint16_t id = platform::RandomU16();
    auto query = TRY(inet::dnsQuery(id, host));
    std::vector<uint8_t> msg;
    // DNSConn::Write uses this prefix to tell when the query is complete: a 30-byte query is
    // written as 32 bytes.
    inet::Append16(msg, uint16_t(query.size()));
    msg.insert(msg.end(), query.begin(), query.end());
    TRY(c->Write(msg));
    std::array<uint8_t, 2> length{};
    TRY(readFull(*c, length));
    std::vector<uint8_t> answer(inet::Get16(length.data()));
    TRY(readFull(*c, answer));
    auto r = TRY(inet::dnsAnswer(answer, id, host));
    // An answer without addresses becomes an error, so a successful result holds at least one.
    if (r.Addrs.empty()) return platform::Fail(inet::ErrNotFound);
    return r.Addrs;
}

platform::Status InstallHTTPHooks() {
    return platform::http::InstallHooks(platform::http::Hooks{.OpenStream = openStream, .Resolve = resolve});
}

}  // namespace network
