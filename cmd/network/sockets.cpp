// Opening sockets, and what the socket tasks share.
#include "cmd/network/sockets.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "cmd/network/plain.h"
#include "platform/task.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

using namespace std::chrono_literals;

// The interface's current address with a local port; 0.0.0.0 while it has
// none.
std::string localText(inet::Stack& stack, uint16_t port) {
    auto a = stack.Config().Addr;
    return AddrPort({a ? a->Addr : inet::IPAddr(), port});
}

// The socket tasks still running, so that the service can wait for them
// before it ends.
struct TaskCount {
    std::mutex Mu;
    std::condition_variable Ended;
    size_t Running = 0;
};
TaskCount& socketTasks() {
    static TaskCount* c = new TaskCount;  // never destroyed: tasks may run until the process ends
    return *c;
}

// Starts a socket task on the service's end of the channel; the task owns
// the end from then on, and the socket's share of its app's allowance until
// it ends.
template <class F>
void start(zem::OwnedHandle ours, Allowance::Share share, F task) {
    {
        std::lock_guard lock(socketTasks().Mu);
        socketTasks().Running++;
    }
    platform::Go([ours = std::make_shared<zem::OwnedHandle>(std::move(ours)),
                  share = std::make_shared<Allowance::Share>(std::move(share)), task = std::move(task)] {
        task(std::move(*ours));
        *share = Allowance::Share();  // given back before the task counts as ended
        TaskCount& c = socketTasks();
        std::lock_guard lock(c.Mu);
        if (--c.Running == 0) c.Ended.notify_all();
    });
}

}  // namespace

bool SocketTasksEnded(platform::MonoTime deadline) {
    TaskCount& c = socketTasks();
    std::unique_lock lock(c.Mu);
    return c.Ended.wait_until(lock, deadline, [&] { return c.Running == 0; });
}

void StartStream(zem::OwnedHandle ch, std::shared_ptr<inet::TCPConn> conn, Allowance::Share share) {
    start(std::move(ch), std::move(share),
          [conn = std::move(conn)](zem::OwnedHandle ours) { stream(std::move(ours), conn); });
}

namespace {

Opened failed(const platform::Error& err) { return {zem::OwnedHandle(), Reply{.Error = plain(err)}}; }

Opened dialTCP(inet::Stack& stack, const Request& req, Allowance& app, zem::OwnedHandle client,
               zem::OwnedHandle ours) {
    auto share = app.Take(StreamReservation());
    if (!share) return failed(share.error());
    auto remote = address(stack, req.Host, req.Port);
    if (!remote) return failed(remote.error());
    auto conn = stack.DialTCP(remote->Addr, remote->Port, DialTime(req.Timeout));
    if (!conn) return failed(conn.error());
    Reply r{.Local = AddrPort((*conn)->LocalAddr()), .Remote = AddrPort((*conn)->RemoteAddr())};
    StartStream(std::move(ours), *conn, std::move(*share));
    return {std::move(client), std::move(r)};
}

Opened listenTCP(inet::Stack& stack, const Request& req, std::shared_ptr<Allowance> app, zem::OwnedHandle client,
                 zem::OwnedHandle ours) {
    auto share = app->Take(0);
    if (!share) return failed(share.error());
    auto listener = stack.ListenTCP(uint16_t(req.Port));
    if (!listener) return failed(listener.error());
    Reply r{.Local = localText(stack, (*listener)->Port())};
    start(std::move(ours), std::move(*share),
          [l = *listener, app = std::move(app)](zem::OwnedHandle ch) { listen(std::move(ch), l, app); });
    return {std::move(client), std::move(r)};
}

Opened openUDP(inet::Stack& stack, const Request& req, Allowance& app, zem::OwnedHandle client,
               zem::OwnedHandle ours) {
    auto share = app.Take(DatagramReservation());
    if (!share) return failed(share.error());
    std::optional<inet::AddrPort> remote;
    if (req.Op == "dial") {
        auto a = address(stack, req.Host, req.Port);
        if (!a) return failed(a.error());
        remote = *a;
    }
    auto endpoint = stack.ListenUDP(remote ? 0 : uint16_t(req.Port));
    if (!endpoint) return failed(endpoint.error());
    Reply r{.Local = localText(stack, (*endpoint)->Port())};
    if (remote) r.Remote = AddrPort(*remote);
    start(std::move(ours), std::move(*share),
          [e = *endpoint, remote](zem::OwnedHandle ch) { datagrams(std::move(ch), e, remote); });
    return {std::move(client), std::move(r)};
}

}  // namespace

std::string AddrPort(inet::AddrPort a) { return fmt::format("{}:{}", a.Addr, a.Port); }

platform::Duration DialTime(int64_t requested) {
    // The time a dial waits when the request gives none, or one beyond the
    // longest it may ask for.
    constexpr platform::Duration defaultDialTime = 75s, longestDialTime = 120s;
    platform::Duration d(requested);
    return requested <= 0 || d > longestDialTime ? defaultDialTime : d;
}

Opened open(inet::Stack& stack, const Request& req, std::shared_ptr<Allowance> app) {
    auto ends = zem::NewChannel();
    if (!ends) return {zem::OwnedHandle(), Reply{.Error = ends.error().Message()}};
    // On every failure both ends close as these go out of scope.
    zem::OwnedHandle client(ends->first), ours(ends->second);
    const bool dial = req.Op == "dial", listen = req.Op == "listen";
    if (dial && req.Network == "tcp") return dialTCP(stack, req, *app, std::move(client), std::move(ours));
    if (listen && req.Network == "tcp") return listenTCP(stack, req, std::move(app), std::move(client), std::move(ours));
    if ((dial || listen) && req.Network == "udp") return openUDP(stack, req, *app, std::move(client), std::move(ours));
    return {zem::OwnedHandle(), Reply{.Error = fmt::format("can't {} {:?}", req.Op, req.Network)}};
}

platform::Result<inet::AddrPort> address(inet::Stack& stack, std::string_view host, int64_t port) {
    if (port < 1 || port > 65535) return platform::Fail(platform::Error::New(fmt::format("not a port: {}", port)));
    auto addrs = TRY(stack.LookupHost(host));
    if (addrs.empty())
        return platform::Fail(platform::Error::New(fmt::format("no IPv4 address for {}", host)));
    return inet::AddrPort{addrs.front(), uint16_t(port)};
}

}  // namespace network::service
