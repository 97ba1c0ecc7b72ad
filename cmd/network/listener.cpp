// The listener task: every connection the stack accepts goes to the client
// as an Accepted record with the client's end of a new stream channel.
#include "cmd/network/sockets.h"
#include "platform/json.h"
#include "platform/task.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

void handOut(zem::Channel ch, std::shared_ptr<inet::TCPConn> conn, Allowance& app) {
    auto share = app.Take(StreamReservation());
    if (!share) {
        conn->Abort();  // the app holds all it may: the peer is reset
        return;
    }
    auto ends = zem::NewChannel();
    if (!ends) {
        conn->Abort();
        return;
    }
    zem::OwnedHandle client(ends->first), ours(ends->second);
    std::string rec = platform::json::Marshal(Accepted{AddrPort(conn->LocalAddr()), AddrPort(conn->RemoteAddr())});
    const zem::Handle give = client.Get();
    if (!zem::WriteMsg(ch, rec, std::span(&give, 1))) {
        conn->Abort();
        return;  // both ends close here
    }
    (void)client.Release();  // the client's now
    StartStream(std::move(ours), std::move(conn), std::move(*share));
}

}  // namespace

void listen(zem::OwnedHandle ch, std::shared_ptr<inet::TCPListener> listener, std::shared_ptr<Allowance> app) {
    // The client never writes on a listener channel: its closing is the one
    // thing to watch for, and it stops the listener.
    platform::Task watcher([ch = ch.Get(), listener] {
        (void)zem::Wait(ch, zem::SigPeerClosed, zem::noTimeLimit);
        (void)listener->Close();
    });
    for (;;) {
        auto conn = listener->Accept();
        if (!conn) break;
        handOut(ch.Get(), std::move(*conn), *app);
    }
    // Accepting ends when the watcher closed the listener; should it end
    // otherwise, the listener is closed here and the channel end stays until
    // the client closes its end (the watcher waits on it).
    (void)listener->Close();
    watcher.Join();
}

}  // namespace network::service
