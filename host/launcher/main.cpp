// zem-launcher: the window a person starts apps from. Its start-up handles
// are an app's (the compositor, the file service) and, by the name "launch",
// its end of the launch channel: registry messages (and zem's notes of
// launches that failed) in, launch requests out.
#include <sys/socket.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/launcher/launcher.h"
#include "sdk/app/app.h"
#include "sdk/startup/startup.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/error.h"

namespace {

// A registry message holds every installed app's manifest, icons included.
constexpr size_t registryMessageSize = 4 << 20;

// Hands every message to the launcher until the channel ends.
void readRegistry(zem::Channel launch, launcher::Launcher& l) {
    std::vector<uint8_t> buf(registryMessageSize);
    for (;;) {
        auto got = zem::ReadMsgWait(launch, buf, {});
        if (!got && got.error().Is(zem::ErrBufferTooSmall)) {
            fmt::print(stderr, "launcher: a registry message of more than {} bytes was left out\n", buf.size());
            continue;
        }
        if (!got) return;
        if (auto st = l.Received(std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes)); !st)
            fmt::print(stderr, "launcher: a message of the launch channel: {}\n", st.error());
    }
}

}  // namespace

int main() {
    auto launch = startup::Handle("launch");
    if (!launch) {
        fmt::print(stderr, "launcher: started without a launch channel\n");
        return 1;
    }
    const zem::Channel channel = *launch;
    launcher::Launcher l([channel](const launcher::LaunchRequest& r) {
        return zem::WriteMsgWait(channel, platform::json::Marshal(r), {});
    });
    std::thread reader([&] { readRegistry(channel, l); });
    auto st = app::Run({.Title = "Apps", .Size = {760, 520}}, l.Content());
    // The reader's wait ends with the channel.
    ::shutdown(static_cast<int>(channel), SHUT_RDWR);
    reader.join();
    if (!st) {
        fmt::print(stderr, "launcher: {}\n", st.error());
        return 1;
    }
    return 0;
}
