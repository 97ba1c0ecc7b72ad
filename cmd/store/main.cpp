// zem-store: the store app. Its manifest declares "apps": it starts with a
// channel to the application service by that name.
#include <sys/socket.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cmd/store/store.h"
#include "sdk/app/app.h"
#include "sdk/startup/startup.h"
#include "sdk/zem/channel.h"

namespace {

// The largest reply read: a list of a large repository's apps.
constexpr size_t maxReply = 16 << 20;

}  // namespace

int main() {
    auto service = startup::Handle("apps");
    if (!service) {
        fmt::print(stderr, "store: no channel to the application service (the manifest declares \"apps\")\n");
        return 1;
    }
    const zem::Channel channel = *service;
    auto buf = std::make_shared<std::vector<uint8_t>>(maxReply);
    auto store = std::make_unique<store::Store>([channel, buf](const apps::Request& r) -> platform::Result<apps::Reply> {
        TRY(zem::WriteMsgWait(channel, apps::Marshal(r), {}));
        zem::Received got = TRY(zem::ReadMsgWait(channel, *buf, {}));
        return platform::json::Unmarshal<apps::Reply>(std::string_view(reinterpret_cast<const char*>(buf->data()), got.Bytes));
    });
    auto st = app::Run({.Title = "Store", .Size = {720, 600}, .Accent = store::Accent}, store->Content());
    // A request still waiting for its reply ends with the channel.
    ::shutdown(static_cast<int>(channel), SHUT_RDWR);
    store.reset();
    if (!st) {
        fmt::print(stderr, "store: {}\n", st.error());
        return 1;
    }
    return 0;
}
