#include "cmd/network/connections.h"

#include <array>

#include <fmt/format.h>

#include "sdk/zem/channel.h"

namespace network::service {

platform::Error acceptClients(service&, zem::Channel connections) {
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
        // Clients are not served yet: the request protocol is still to come.
        for (size_t i = 0; i < got->handles; i++) (void)zem::Close(handles[i]);
    }
}

}  // namespace network::service
