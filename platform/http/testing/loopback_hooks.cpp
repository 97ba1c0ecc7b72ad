/*
 * Builds a Hooks value whose callbacks lead back into the LoopbackHooks object: names are answered
 * from its table, and connections go through dial. The kind chosen at construction decides which
 * opener is set and whether the caller gets the TCP socket, a stream object or one end of a
 * socketpair. For the socketpair, the object keeps the other end and the TCP socket, with one pump
 * task for each direction. The logs, the kept sockets and the list of pumps are changed under one
 * mutex.
 */
#include "platform/http/testing/loopback_hooks.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::http::testing {

namespace {

// Copies `from` to `to` until the end of `from`, then ends `to`'s sending side.
void pump(int from, int to) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // send may take fewer bytes than offered: of 65536 bytes it may take 40000, and the next
        // turn sends the remaining 25536 from buf + 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::send(to, buf + done, size_t(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            // Nothing more can be delivered this way, so only this direction is ended on both
            // sockets; the other pump uses the opposite halves.
            if (w <= 0) {
                ::shutdown(from, SHUT_RD);
                ::shutdown(to, SHUT_WR);
                return;
            }
            done += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

// A stream object over a TCP socket that hands out at most 1,000 bytes per
// read, so that its reader must take a body in many small pieces.
class SmallReads final : public Stream {
public:
    explicit SmallReads(Fd fd) : fd_(std::move(fd)) {}

    Result<size_t> Read(std::span<uint8_t> into) override {
        ssize_t n;
        do n = ::read(fd_.Get(), into.data(), std::min<size_t>(into.size(), 1000));
        while (n < 0 && errno == EINTR);
        if (n < 0) return Fail(Error::New(fmt::format("read: {}", std::strerror(errno))));
        if (n == 0) return Fail(ErrEOF);
        return size_t(n);
    }

    // Short sends are continued, so success means the whole span was sent. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of a SIGPIPE that would end the test program.
    Result<size_t> Write(std::span<const uint8_t> bytes) override {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t w = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Fail(Error::New(fmt::format("send: {}", std::strerror(errno))));
            done += size_t(w);
        }
        return bytes.size();
    }

    // Shuts the connection down but leaves the descriptor open until the object is destroyed, so a
    // Read blocked on it wakes up and its number cannot be reused meanwhile.
    Status Close() override {
        ::shutdown(fd_.Get(), SHUT_RDWR);
        return Ok();
    }

private:
    Fd fd_;
};

}  // namespace

LoopbackHooks::LoopbackHooks(std::map<std::string, std::vector<IPv4>> names, Kind kind)
    : names_(std::move(names)), kind_(kind) {
    // The callbacks capture `this` and ignore their MonoTime argument, so it puts no bound on a
    // connect.
    Hooks h{.Resolve = [this](const std::string& host, MonoTime) { return resolve(host); }};
    if (kind == Kind::Object)
        h.OpenStream = [this](IPv4 a, uint16_t port, MonoTime) -> Result<std::unique_ptr<Stream>> {
            Fd tcp = TRY(dial(a, port));
            return std::unique_ptr<Stream>(new SmallReads(std::move(tcp)));
        };
    else
        h.OpenSocket = [this](IPv4 a, uint16_t port, MonoTime) { return open(a, port); };
    hooks_ = std::make_shared<const Hooks>(std::move(h));
}

LoopbackHooks::~LoopbackHooks() {
    {
        // Shutting the sockets down wakes pumps blocked in read or send; without it the joins
        // below could wait forever.
        std::lock_guard lock(mu_);
        for (const Fd& fd : pumped_) ::shutdown(fd.Get(), SHUT_RDWR);
    }
    for (auto& p : pumps_) p.Join();
}

std::vector<std::string> LoopbackHooks::Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
}

std::vector<std::string> LoopbackHooks::Dials() const {
    std::lock_guard lock(mu_);
    return dials_;
}

Result<std::vector<IPv4>> LoopbackHooks::resolve(const std::string& host) {
    std::lock_guard lock(mu_);
    // Logged before the table is searched, so names that fail to resolve are listed too.
    lookups_.push_back(host);
    auto it = names_.find(host);
    if (it == names_.end()) return Fail(Error::New(fmt::format("no such host {}", host)));
    return it->second;
}

Result<Fd> LoopbackHooks::dial(IPv4 address, uint16_t port) {
    {
        // The lock covers only the log entry, so a slow connect holds up no other call. Failed
        // connects are logged as well.
        std::lock_guard lock(mu_);
        dials_.push_back(fmt::format("{}:{}", address.String(), port));
    }
    Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // The four bytes are copied as they stand, so they must already be in network order; only the
    // port is converted.
    std::memcpy(&sin.sin_addr, address.Bytes.data(), 4);
    if (!tcp.Valid() || ::connect(tcp.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
        return Fail(Error::New(fmt::format("connect: {}", std::strerror(errno))));
    return tcp;
}

Result<Fd> LoopbackHooks::open(IPv4 address, uint16_t port) {
    Fd tcp = TRY(dial(address, port));
    if (kind_ == Kind::TCP) return tcp;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Fail(Error::New(fmt::format("socketpair: {}", std::strerror(errno))));
    Fd mine(pair[0]), theirs(pair[1]);
    // Handed over non-blocking, as a hook's stream may well be.
    ::fcntl(theirs.Get(), F_SETFL, ::fcntl(theirs.Get(), F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(mu_);
    // The raw numbers are taken before the owners move into pumped_, which keeps both descriptors
    // open while the pumps use them.
    int a = mine.Get(), b = tcp.Get();
    pumped_.push_back(std::move(mine));
    pumped_.push_back(std::move(tcp));
    pumps_.emplace_back([a, b] { pump(a, b); });
    pumps_.emplace_back([a, b] { pump(b, a); });
    return theirs;
}

}  // namespace platform::http::testing
