// The resolver: host names to IPv4 addresses through the configured name
// servers, with a per-stack cache of answers and of "no such host"; and the
// forwarder of clients' raw queries. Every look-up and every forwarded query
// has a UDP endpoint of its own, so no answer reaches the wrong waiter, and
// no lock is held while sending or waiting.
#include "inet/dns.h"

#include <algorithm>
#include <array>

#include "inet/errors.h"
#include "inet/filter.h"
#include "inet/interface.h"
#include "inet/records/dns_message.h"
#include "inet/records/wire.h"
#include "inet/tcp_conn.h"
#include "inet/udp.h"
#include "platform/random.h"

namespace inet {

namespace {

// Closes the endpoint on every way out of a look-up or a forwarded query.
struct EndpointCloser {
    std::shared_ptr<UDPConn> Conn;
    ~EndpointCloser() { (void)Conn->Close(); }
};

// Waits for the next datagram until `deadline`: ErrTimeout once it has
// passed, ErrClosed when the endpoint is closed.
platform::Result<Datagram> readUntil(UDPConn& c, platform::MonoTime deadline) {
    platform::Duration left = deadline - platform::MonoNow();
    // ReadFrom waits without limit for no time at all.
    if (left <= platform::Duration::zero()) return platform::Fail(ErrTimeout);
    return c.ReadFrom(left);
}

// Ends the connection on every way out of an exchange over TCP. The side
// that closes first keeps the connection's time-wait, and a server that
// leaves the close to us would have each look-up hold one of our ports
// towards it for the whole time-wait: thousands of look-ups would take every
// port. So a connection the server has not closed by now is reset, which
// leaves no time-wait on either side; one it closed is closed in turn.
struct ConnectionEnder {
    std::shared_ptr<TCPConn> Conn;
    ~ConnectionEnder() {
        uint8_t b[1];
        Conn->SetReadDeadline(platform::MonoNow());
        auto n = Conn->Read(b);
        if (!n && n.error().Is(platform::ErrEOF))
            (void)Conn->Close();
        else
            Conn->Abort();
    }
};

// Fills `b` from the connection; errMalformed when the server ends the
// connection before the message is whole.
platform::Status readFull(TCPConn& c, std::span<uint8_t> b) {
    for (size_t at = 0; at < b.size();) {
        auto n = c.Read(b.subspan(at));
        if (!n && n.error().Is(platform::ErrEOF)) return platform::Fail(errMalformed);
        at += TRY(std::move(n));
    }
    return platform::Ok();
}

// One message over TCP: its two-byte length, then the message.
platform::Result<std::vector<uint8_t>> readMessage(TCPConn& c) {
    std::array<uint8_t, 2> length{};
    TRY(readFull(c, length));
    std::vector<uint8_t> message(Get16(length.data()));
    TRY(readFull(c, message));
    return message;
}

// Connects to the server's port 53 and sends the query, framed with its
// length; reads on the connection fail once `deadline` has passed.
platform::Result<std::shared_ptr<TCPConn>> sendOverTCP(TCP& tcp, std::span<const uint8_t> query, IPAddr server,
                                                       platform::Duration wait, platform::MonoTime deadline) {
    std::shared_ptr<TCPConn> c = TRY(tcp.Dial(server, dnsPort, wait));
    c->SetReadDeadline(deadline);
    std::vector<uint8_t> framed;
    Append16(framed, uint16_t(query.size()));
    framed.insert(framed.end(), query.begin(), query.end());
    if (WriteResult w = c->Write(std::move(framed)); !w.Err) {
        c->Abort();
        return platform::Fail(w.Err.error());
    }
    return c;
}

// The query again over a TCP connection of the stack's own to the same
// server, for an answer that did not fit in a datagram; the whole exchange,
// connecting included, within `wait`.
platform::Result<DNSResult> askOverTCP(TCP& tcp, std::span<const uint8_t> query, IPAddr server,
                                       std::string_view name, platform::Duration wait) {
    const platform::MonoTime deadline = platform::After(wait);
    ConnectionEnder connection{TRY(sendOverTCP(tcp, query, server, wait, deadline))};
    TCPConn& c = *connection.Conn;
    for (;;) {
        std::vector<uint8_t> message = TRY(readMessage(c));
        auto answer = dnsAnswer(message, DNSID(query), name);
        if (!answer && answer.error().Is(errMismatch)) continue;
        // Over TCP nothing has to be cut short: a server that does has failed.
        if (!answer && answer.error().Is(errTruncatedAnswer)) return platform::Fail(errServer);
        return answer;
    }
}

// One query to one server under a fresh identifier, and the first answer to
// it from the server's port 53 within `wait`, asked for again over TCP when
// it came truncated. ErrTimeout when none came; otherwise the error of
// sending, reading or the answer.
platform::Result<DNSResult> askServer(TCP& tcp, UDPConn& c, std::vector<uint8_t>& query, std::string_view name,
                                      IPAddr server, platform::Duration wait) {
    const uint16_t id = platform::RandomU16();
    Put16(query.data(), id);
    TRY(c.WriteTo(query, {server, dnsPort}));
    const platform::MonoTime deadline = platform::After(wait);
    for (;;) {
        Datagram d = TRY(readUntil(c, deadline));
        if (d.From != AddrPort{server, dnsPort}) continue;
        auto answer = dnsAnswer(d.Payload, id, name);
        // Another query's late answer, or a forgery: keep waiting.
        if (!answer && answer.error().Is(errMismatch)) continue;
        // What a truncated answer holds says nothing, not even "no such
        // host": only the whole answer counts.
        if (!answer && answer.error().Is(errTruncatedAnswer)) return askOverTCP(tcp, query, server, name, wait);
        return answer;
    }
}

// A client's query over TCP, for an answer that came truncated: the first
// message with the query's identifier, within `wait`.
platform::Result<std::vector<uint8_t>> forwardOverTCP(TCP& tcp, std::span<const uint8_t> query, IPAddr server,
                                                      platform::Duration wait) {
    const platform::MonoTime deadline = platform::After(wait);
    ConnectionEnder connection{TRY(sendOverTCP(tcp, query, server, wait, deadline))};
    for (;;) {
        std::vector<uint8_t> message = TRY(readMessage(*connection.Conn));
        if (message.size() >= dnsHeader && DNSID(message) == DNSID(query)) return message;
    }
}

// The first datagram from the server's address (any port) that could be the
// answer to the query: as long as a header and with the query's identifier.
// One cut short is asked for again over TCP, as a look-up does; should that
// fail, the short one is the answer.
platform::Result<std::vector<uint8_t>> forwardTo(TCP& tcp, UDPConn& c, std::span<const uint8_t> query, IPAddr server,
                                                 platform::Duration wait) {
    TRY(c.WriteTo(query, {server, dnsPort}));
    const platform::MonoTime deadline = platform::After(wait);
    for (;;) {
        Datagram d = TRY(readUntil(c, deadline));
        if (d.From.Addr != server || d.Payload.size() < dnsHeader || DNSID(d.Payload) != DNSID(query)) continue;
        if (DNSTruncated(d.Payload)) {
            if (auto whole = forwardOverTCP(tcp, query, server, wait)) return whole;
        }
        return std::move(d.Payload);
    }
}

}  // namespace

platform::Result<std::vector<IPAddr>> Resolver::LookupHost(std::string_view name) {
    if (filter_.SiteBlocked(name)) return platform::Fail(ErrBlocked);
    return Lookup(name);
}

platform::Result<std::vector<IPAddr>> Resolver::Lookup(std::string_view name) {
    if (auto addr = IPAddr::Parse(name)) return std::vector<IPAddr>{*addr};
    std::string key(name);
    NormalizeSite(key);  // the cache's key: as a site name is kept
    std::vector<uint8_t> query = TRY(dnsQuery(0, key));
    {
        std::lock_guard lock(mu_);
        // Cached answers serve even when no server is configured.
        if (auto entry = cache_.Find(key, now_())) {
            if (entry->Addrs.empty()) return platform::Fail(ErrNotFound);
            return std::move(entry->Addrs);
        }
    }
    const std::vector<IPAddr> servers = iface_.Config().DNS;
    if (servers.empty()) return platform::Fail(ErrNoDNS);

    EndpointCloser endpoint{TRY(udp_.Listen(0))};
    const platform::Duration wait(waitNanos_.load());
    platform::Error last = ErrTimeout;
    for (int round = 0; round < dnsRounds; round++) {
        for (IPAddr server : servers) {
            auto answer = askServer(tcp_, *endpoint.Conn, query, key, server, wait);
            if (answer && !answer->Addrs.empty()) {
                cache(key, answer->Addrs, answer->TTL);
                return std::move(answer->Addrs);
            }
            // An answer without addresses (only a CNAME, say) means no such
            // host as much as a name error does.
            if (answer || answer.error().Is(ErrNotFound)) {
                cache(key, {}, dnsNegativeTTL);
                return platform::Fail(ErrNotFound);
            }
            // A silent server leaves the error of an earlier one standing.
            if (!answer.error().Is(ErrTimeout)) last = answer.error();
        }
    }
    return platform::Fail(last);
}

void Resolver::cache(const std::string& name, std::vector<IPAddr> addrs, std::chrono::seconds lifetime) {
    const platform::Time expires = now_() + std::min(lifetime, dnsMaxTTL);
    std::lock_guard lock(mu_);
    cache_.Store(name, DNSEntry{std::move(addrs), expires});
}

platform::Result<std::vector<uint8_t>> Resolver::Forward(std::span<const uint8_t> query) {
    if (query.size() < dnsHeader) return platform::Fail(errMalformed);
    std::optional<std::string> name = questionName(query);
    if (!name) return platform::Fail(errMalformed);
    if (filter_.SiteBlocked(*name)) return DNSNameError(query);
    const std::vector<IPAddr> servers = iface_.Config().DNS;
    if (servers.empty()) return platform::Fail(ErrNoDNS);

    EndpointCloser endpoint{TRY(udp_.Listen(0))};
    const platform::Duration wait(waitNanos_.load());
    for (int round = 0; round < dnsRounds; round++) {
        for (IPAddr server : servers) {
            auto answer = forwardTo(tcp_, *endpoint.Conn, query, server, wait);
            if (answer) return answer;
        }
    }
    return platform::Fail(ErrTimeout);
}

}  // namespace inet
