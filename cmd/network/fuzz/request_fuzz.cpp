// Feeds one message as a client's request to the service's request handlers,
// in-process, with a service that has no interface and no status channel:
// every request that reads is answered, and the reply is one JSON object that
// reads back as a reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/network/requests.h"
#include "manifest/manifest.h"
#include "platform/json.h"
#include "sdk/network/protocol.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "network_request_fuzz: %s\n", what);
        std::abort();
    }
}

network::service::Service& theService() {
    static auto* s = new network::service::Service();
    return *s;
}

const manifest::Manifest& app() {
    static const manifest::Manifest m =
        manifest::Parse(std::string_view(R"({"name":"fuzz","permissions":["network","network-settings"]})")).value();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = platform::json::Unmarshal<network::Request>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r) return 0;
    auto& s = theService();
    auto sr = network::service::handleSocket(s, app(), *r);
    if (!sr.Handled) sr.Reply = network::service::handle(s, app(), 1, *r);
    check(!sr.H, "a socket without an interface");
    sr.Reply.ID = r->ID;
    auto back = platform::json::Unmarshal<network::Reply>(platform::json::Marshal(sr.Reply));
    check(back.has_value(), "a reply that does not read back");
    check(*back == sr.Reply, "a reply that reads back changed");
    return 0;
}
