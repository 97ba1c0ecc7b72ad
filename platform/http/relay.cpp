#include "platform/http/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/http/client.h"

namespace platform::http::detail {

namespace {

Error systemError(std::string_view what) {
    return ErrTransfer.WrapAs(fmt::format("http: {}: {}", what, std::strerror(errno)));
}

// Copies `from` to `to` until `from` ends or `to` fails. Curl never half
// closes, so its end closing ends the whole connection; the stream's end
// closing is passed on as the end of what curl reads.
void copy(int from, int to, bool fromCurl) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::send(to, buf.data() + done, size_t(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ::shutdown(from, SHUT_RDWR);
                ::shutdown(to, SHUT_RDWR);
                return;
            }
            done += w;
        }
    }
    ::shutdown(to, fromCurl ? SHUT_RDWR : SHUT_WR);
}

}  // namespace

bool CurlTakesConnectedSockets() {
    static const bool takes = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return takes;
}

struct Relays::Relay {
    Fd listener;
    Fd stream;
    Fd accepted;  // curl's connection, once accepted
    Task inbound;   // stream to curl
    Task outbound;  // accepts, then curl to stream
};

Relays::Relays() = default;

Relays::~Relays() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
        // Wakes an accept that never got its connection and every copy.
        for (auto& r : relays_) {
            ::shutdown(r->listener.Get(), SHUT_RDWR);
            ::shutdown(r->stream.Get(), SHUT_RDWR);
            if (r->accepted.Valid()) ::shutdown(r->accepted.Get(), SHUT_RDWR);
        }
    }
    for (auto& r : relays_) {
        r->outbound.Join();
        r->inbound.Join();
    }
}

Result<Fd> Relays::Start(Fd stream, curl_sockaddr* address) {
    // The relay's copies block in reads and writes; the opener may have
    // handed the stream over non-blocking.
    int flags = ::fcntl(stream.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(stream.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Fail(systemError("making the stream blocking"));
    auto r = std::make_unique<Relay>();
    r->stream = std::move(stream);
    r->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!r->listener.Valid()) return Fail(systemError("making a relay"));
    // An address of the kernel's choosing in the abstract namespace: nothing
    // in the file system, and gone with the socket.
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (::bind(r->listener.Get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sa_family_t)) != 0 ||
        ::listen(r->listener.Get(), 1) != 0)
        return Fail(systemError("listening for curl"));
    socklen_t len = sizeof sun;
    if (::getsockname(r->listener.Get(), reinterpret_cast<sockaddr*>(&sun), &len) != 0)
        return Fail(systemError("naming a relay"));
    Fd forCurl(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!forCurl.Valid()) return Fail(systemError("making curl's socket"));
    address->family = AF_UNIX;
    address->socktype = SOCK_STREAM;
    address->protocol = 0;
    address->addrlen = len;
    std::memcpy(&address->addr, &sun, len);

    Relay* relay = r.get();
    std::lock_guard lock(mu_);
    relay->outbound = Task([this, relay] {
        Fd conn;
        for (;;) {
            conn = Fd(::accept4(relay->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.Valid() && errno == EINTR) continue;
            if (!conn.Valid()) return;  // shut down before curl connected
            // Another process of this network namespace could find the name;
            // only our own connection is taken.
            ucred who{};
            socklen_t size = sizeof who;
            if (::getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &who, &size) == 0 && who.pid == ::getpid()) break;
        }
        {
            std::lock_guard lock(mu_);
            if (ending_) return;
            relay->accepted = std::move(conn);
            relay->listener.Reset();  // one connection only
            int from = relay->stream.Get(), to = relay->accepted.Get();
            relay->inbound = Task([from, to] { copy(from, to, false); });
        }
        copy(relay->accepted.Get(), relay->stream.Get(), true);
    });
    relays_.push_back(std::move(r));
    return forCurl;
}

}  // namespace platform::http::detail
