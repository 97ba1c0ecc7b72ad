/*
 * Answers HTTP requests with handlers chosen by path and records the requests it saw. One task
 * accepts connections and gives each a task of its own, which reads a single request head, runs
 * the handler and closes the connection. Handlers write straight to the descriptor, with Respond
 * or byte by byte. One mutex guards the handlers, the record and the list of open descriptors,
 * through which the destructor wakes blocked connections.
 */
#include "platform/http/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::http::testing {

namespace {

// Reads up to the blank line that ends a request head; "" when the peer closed first.
std::string readHead(int conn) {
    // Reading one byte at a time takes nothing past the blank line, so a request body stays in the
    // socket for the handler.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        head.push_back(c);
    }
    return head;
}

ServedRequest parseHead(const std::string& head) {
    ServedRequest r;
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?x=1".
    r.Method = first.substr(0, sp1);
    r.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The closing blank line comes out as an empty line without a colon and is skipped; that
    // brings `at` to the end of the head.
    for (size_t at = eol + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        std::string line = head.substr(at, end - at);
        at = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.Headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    return r;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const std::string& address) {
    std::unique_ptr<Server> s(new Server());
    s->listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s->listener_.Valid()) return Fail(Error::New(fmt::format("socket: {}", std::strerror(errno))));
    // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1)
        return Fail(Error::New(fmt::format("bad address {}", address)));
    if (::bind(s->listener_.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::listen(s->listener_.Get(), 64) != 0)
        return Fail(Error::New(fmt::format("listening on {}: {}", address, std::strerror(errno))));
    socklen_t len = sizeof sin;
    ::getsockname(s->listener_.Get(), reinterpret_cast<sockaddr*>(&sin), &len);
    s->port_ = ntohs(sin.sin_port);
    s->acceptor_ = Task([srv = s.get()] { srv->acceptLoop(); });
    return s;
}

Server::~Server() {
    stop_.Fire();
    // Shutting the listener down wakes the blocked accept.
    ::shutdown(listener_.Get(), SHUT_RDWR);
    acceptor_.Join();
    {
        std::lock_guard lock(mu_);
        // Shut down but not closed: serve() owns the descriptor, and closes it under this lock, so
        // a number in open_ cannot have been reused.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, which serve() needs to finish. The accept task has ended, so the
    // vector no longer grows.
    for (auto& t : connections_) t.Join();
}

void Server::Handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
}

void Server::WaitIdle() const {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return open_.empty(); });
}

std::vector<ServedRequest> Server::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void Server::acceptLoop() {
    for (;;) {
        Fd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        std::lock_guard lock(mu_);
        if (stop_.Fired()) return;
        // Listed before its task starts, so that serve() finds the entry to erase.
        open_.push_back(conn.Get());
        connections_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
    }
}

void Server::serve(Fd conn) {
    std::string head = readHead(conn.Get());
    if (!head.empty()) {
        ServedRequest req = parseHead(head);
        std::string path = req.Target.substr(0, req.Target.find('?'));
        Handler handler;
        {
            std::lock_guard lock(mu_);
            // Recorded before the handler runs, so a client that has its answer finds its request
            // in Requests().
            requests_.push_back(req);
            if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
        }
        if (handler)
            handler(req, conn.Get(), stop_);
        else
            Respond(conn.Get(), "404 Not Found", {{"Content-Type", "text/plain"}}, "no such page\n");
    }
    std::lock_guard lock(mu_);
    // Erased and closed under one lock, so WaitIdle returns only when the listed connections are
    // really closed.
    std::erase(open_, conn.Get());
    conn.Reset();
    if (open_.empty()) idle_.notify_all();
}

bool Server::WriteAll(int conn, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(conn, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

void Server::Respond(int conn, const std::string& status, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body) {
    std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
    for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    WriteAll(conn, head.data(), head.size()) && WriteAll(conn, body.data(), body.size());
}

}  // namespace platform::http::testing
