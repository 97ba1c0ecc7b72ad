#include "platform/http/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/http/client.h"

namespace platform::http::detail {

namespace {

constexpr size_t relayBuffer = 256 * 1024;

Error systemError(std::string_view what) {
    return ErrTransfer.WrapAs(fmt::format("http: {}: {}", what, std::strerror(errno)));
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

class FdStream final : public Stream {
public:
    explicit FdStream(Fd fd) : fd_(std::move(fd)) {}

    Result<size_t> Read(std::span<uint8_t> into) override {
        for (;;) {
            ssize_t n = ::read(fd_.Get(), into.data(), into.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(systemError("reading the stream"));
            if (n == 0) return Fail(ErrEOF);
            return size_t(n);
        }
    }

    Result<size_t> Write(std::span<const uint8_t> bytes) override {
        if (!sendAll(fd_.Get(), bytes.data(), bytes.size())) return Fail(systemError("writing the stream"));
        return bytes.size();
    }

    // Shuts the connection down, which wakes a waiting read; the descriptor
    // itself is closed with the object, after every task using it has ended.
    Status Close() override {
        ::shutdown(fd_.Get(), SHUT_RDWR);
        return Ok();
    }

private:
    Fd fd_;
};

// Where a relay tells why its stream failed: the reason curl's connection
// ended, which curl itself only sees as a reset. Failures that follow the
// relay's own closing of the stream are not reported.
using FailureReport = std::function<void(const Error&)>;

// The stream's bytes to curl. The stream's end becomes the end of what curl
// reads; a failure ends curl's connection.
void toCurl(Stream& stream, int curl, std::atomic<bool>& closing, const FailureReport& failed) {
    std::vector<uint8_t> buf(relayBuffer);
    for (;;) {
        auto n = stream.Read(buf);
        if (!n) {
            if (!n.error().Is(ErrEOF) && !closing) failed(n.error());
            ::shutdown(curl, n.error().Is(ErrEOF) ? SHUT_WR : SHUT_RDWR);
            return;
        }
        if (!sendAll(curl, buf.data(), *n)) {
            closing = true;
            (void)stream.Close();
            return;
        }
    }
}

// Curl's bytes to the stream. Curl never half-closes, so the end of its
// socket ends the whole connection.
void fromCurl(int curl, Stream& stream, std::atomic<bool>& closing, const FailureReport& failed) {
    std::vector<uint8_t> buf(relayBuffer);
    for (;;) {
        ssize_t n = ::read(curl, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (auto written = stream.Write(std::span<const uint8_t>(buf.data(), size_t(n))); !written) {
            if (!closing) failed(written.error());
            ::shutdown(curl, SHUT_RDWR);
            break;
        }
    }
    closing = true;
    (void)stream.Close();
}

}  // namespace

bool CurlTakesConnectedSockets() {
    static const bool takes = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return takes;
}

Result<std::unique_ptr<Stream>> StreamOverFd(Fd fd) {
    int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Fail(systemError("making the stream blocking"));
    return std::unique_ptr<Stream>(new FdStream(std::move(fd)));
}

struct Relays::Relay {
    Fd Listener;
    std::unique_ptr<platform::http::Stream> Stream;
    Fd Accepted;    // curl's connection, once accepted
    Task Inbound;   // stream to curl
    Task Outbound;  // accepts, then curl to stream
    std::atomic<bool> Closing{false};  // the relay itself is closing the stream
};

Relays::Relays() = default;

Relays::~Relays() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
        // Wakes an accept that never got its connection and every copy.
        for (auto& r : relays_) {
            if (r->Listener.Valid()) ::shutdown(r->Listener.Get(), SHUT_RDWR);
            if (r->Accepted.Valid()) ::shutdown(r->Accepted.Get(), SHUT_RDWR);
            r->Closing = true;
            (void)r->Stream->Close();
        }
    }
    for (auto& r : relays_) {
        r->Outbound.Join();
        r->Inbound.Join();
    }
}

Result<Fd> Relays::Start(std::unique_ptr<Stream> stream, curl_sockaddr* address) {
    auto r = std::make_unique<Relay>();
    r->Stream = std::move(stream);
    auto failed = [&](std::string_view what) {
        Error e = systemError(what);
        (void)r->Stream->Close();
        return Fail(e);
    };
    r->Listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!r->Listener.Valid()) return failed("making a relay");
    // An address of the kernel's choosing in the abstract namespace: nothing
    // in the file system, and gone with the socket.
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (::bind(r->Listener.Get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sa_family_t)) != 0 ||
        ::listen(r->Listener.Get(), 1) != 0)
        return failed("listening for curl");
    socklen_t len = sizeof sun;
    if (::getsockname(r->Listener.Get(), reinterpret_cast<sockaddr*>(&sun), &len) != 0) return failed("naming a relay");
    Fd forCurl(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!forCurl.Valid()) return failed("making curl's socket");
    address->family = AF_UNIX;
    address->socktype = SOCK_STREAM;
    address->protocol = 0;
    address->addrlen = len;
    std::memcpy(&address->addr, &sun, len);

    Relay* relay = r.get();
    std::lock_guard lock(mu_);
    relay->Outbound = Task([this, relay] {
        Fd conn;
        for (;;) {
            conn = Fd(::accept4(relay->Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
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
            relay->Accepted = std::move(conn);
            relay->Listener.Reset();  // one connection only
            relay->Inbound = Task([this, relay, curl = relay->Accepted.Get()] {
                toCurl(*relay->Stream, curl, relay->Closing, [this](const Error& e) { noteFailure(e); });
            });
        }
        fromCurl(relay->Accepted.Get(), *relay->Stream, relay->Closing, [this](const Error& e) { noteFailure(e); });
    });
    relays_.push_back(std::move(r));
    return forCurl;
}

std::optional<Error> Relays::Failure() {
    std::lock_guard lock(mu_);
    return failure_;
}

void Relays::ForgetFailure() {
    std::lock_guard lock(mu_);
    failure_.reset();
}

void Relays::noteFailure(const Error& e) {
    std::lock_guard lock(mu_);
    if (!ending_ && !failure_) failure_ = e;
}

}  // namespace platform::http::detail
