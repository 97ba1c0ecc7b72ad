#include "cmd/network/connections.h"

#include <pthread.h>

#include <array>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cmd/network/requests.h"
#include "manifest/manifest.h"
#include "sdk/zem/channel.h"

namespace network::service {

namespace {

// Serves the client on a thread of its own that ends with the client, so
// that nothing of a client outlives it. The loop never waits for it to start.
void serveAlone(Service& s, manifest::Manifest m, zem::OwnedHandle client) {
    try {
        std::thread([&s, m = std::move(m), h = client.Get()]() mutable {
            pthread_setname_np(pthread_self(), "client");
            serve(s, std::move(m), zem::OwnedHandle(h));
        }).detach();
        client.Release();  // the thread's now
    } catch (const std::system_error& e) {
        // Out of threads: this client goes unserved (its channel is closed
        // here), the others keep theirs.
        fmt::print(stderr, "network: connections: {}\n", e.what());
    }
}

}  // namespace

platform::Error acceptClients(Service& s, zem::Channel connections) {
    std::array<uint8_t, 4096> buf;
    for (;;) {
        std::array<zem::Handle, 1> handles{};
        auto got = zem::ReadMsgWait(connections, buf, handles);
        if (!got) {
            // An oversized message was dropped whole by the kernel, its
            // handles closed; one client's bad message must not end the
            // service for everybody.
            if (got.error().Is(zem::ErrBufferTooSmall)) {
                fmt::print(stderr, "network: connections: {}\n", got.error());
                continue;
            }
            return got.error();
        }
        if (got->Handles != 1) continue;  // no client to serve
        zem::OwnedHandle client(handles[0]);
        auto m = manifest::Parse(std::span<const uint8_t>(buf.data(), got->Bytes));
        if (!m) continue;  // dropped silently; the client's channel is closed
        serveAlone(s, std::move(*m), std::move(client));
    }
}

}  // namespace network::service
