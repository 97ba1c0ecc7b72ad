// Fuzz target: a client of the apps protocol. The input's first line is the
// manifest its connection brings; the rest is one request on its channel.
// A connection is admitted only with a manifest that declares "apps", and
// an admitted client gets exactly one reply that reads back as a reply.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/apps/clients.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No repository, no file service: every operation fails at once, as it
    // would with both out of reach.
    static apps::Service s;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t newline = in.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view request = in.substr(newline + 1);
    auto m = apps::Admit({data, newline});
    if (m && !m->Declares("apps")) abort();
    if (!m) return 0;
    // An empty message reads on this machine's channels as the peer's end
    // (a zero-length record of the socket): the client has gone, no reply.
    if (request.empty() || request.size() > apps::maxRequest) return 0;

    auto ends = zem::NewChannel();
    if (!ends) abort();
    zem::OwnedHandle client(ends->first), service(ends->second);
    if (!zem::Write(client.Get(), request)) abort();
    // The client closes after its request: the service answers it, then sees the end.
    std::thread served([&] { apps::serve(s, *m, std::move(service)); });
    std::vector<uint8_t> buf(1 << 20);
    auto reply = zem::ReadMsgWait(client.Get(), buf, {});
    client.Reset();
    served.join();
    if (!reply) abort();
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), reply->Bytes);
    if (auto decoded = platform::json::Unmarshal<apps::Reply>(text); !decoded) {
        fprintf(stderr, "reply %.*s: %s\n", int(text.size()), text.data(), decoded.error().Message().c_str());
        abort();
    }
    return 0;
}
