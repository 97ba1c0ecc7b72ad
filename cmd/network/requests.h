// The request protocol: each client's channel carries JSON requests, one per
// message, each answered by one reply with the request's "id". Requests of
// one client are handled concurrently, each in its own task.
#pragma once

#include <cstdint>

#include "cmd/network/service.h"
#include "manifest/manifest.h"
#include "sdk/zem/handle.h"

namespace network::service {

// Serves one client until its channel fails. The service's end of the
// channel is closed once the loop has ended and every request in flight has
// written its reply.
void serve(Service& s, manifest::Manifest m, zem::OwnedHandle client);

// The reply of a "dns", "dial" or "listen" request, with the client's end of
// a new socket channel when one was opened; `handled` is false for every
// other op.
struct SocketReply {
    zem::OwnedHandle H;
    network::Reply Reply;
    bool Handled = false;
};
SocketReply handleSocket(Service& s, const manifest::Manifest& m, const Request& r);

// The reply of every other request; `PingID` is the client's ICMP identifier.
Reply handle(Service& s, const manifest::Manifest& m, uint32_t pingID, const Request& r);

}  // namespace network::service
