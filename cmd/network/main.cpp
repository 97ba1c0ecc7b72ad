// The network service: one IPv4 stack per network device, serving every
// other process over channels.
#include <cstdio>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "cmd/network/connections.h"
#include "cmd/network/permissions.h"
#include "cmd/network/service.h"
#include "cmd/network/settings.h"
#include "cmd/network/sockets.h"
#include "platform/task.h"
#include "sdk/zem/handle.h"

int main() {
    using namespace network::service;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // log lines reach a pipe as they happen
    auto handles = zem::StartupHandles();
    if (handles.empty()) {
        fmt::print(stderr, "network: no connections channel\n");
        return 1;
    }
    static Service s;  // shared by every task for the life of the process
    if (handles.size() >= 2) {
        s.Status = handles[1];
        platform::Go([] { answers(s); });
    }
    if (handles.size() > 3) AddInterfaces(s, std::span(handles).subspan(3));
    // Loaded before any request is served: an answer remembered earlier
    // would be lost when the file's settings replaced it, and "settings"
    // would report the defaults.
    if (handles.size() >= 3) loadSettings(s, handles[2]);
    platform::Go([] {
        static const platform::Signal never;  // the service learns until it ends
        LearnSitesEvery(s, siteLearningPeriod, never);
    });
    if (s.Ifs.empty()) fmt::print("network: no interface\n");
    tell(s);
    platform::Error failed = acceptClients(s, handles[0]);
    // The system closing the connections channel is the normal end.
    if (!failed.Is(zem::ErrPeerClosed)) fmt::print(stderr, "network: connections: {}\n", failed);
    // The sockets' last data goes out before the process ends.
    (void)SocketTasksEnded(platform::MonoNow() + deliveryTime + std::chrono::seconds(1));
    std::fflush(stdout);
    std::_Exit(1);  // tasks are still running; the process simply ends
}
