// The application service: the registry of installed apps, the apps of the
// system image, launching apps for the launcher through the spawner, apps
// from the signed repository and system updates for clients with the "apps"
// permission, and the daily check of the repository on the main task.
#include <cstdio>

#include "cmd/apps/clients.h"
#include "cmd/apps/image.h"
#include "cmd/apps/launch.h"
#include "cmd/apps/registry.h"
#include "cmd/apps/repository.h"
#include "cmd/apps/service.h"
#include "platform/task.h"
#include "sdk/files/mount.h"
#include "sdk/startup/startup.h"
#include "sdk/zem/handle.h"

int main() {
    using namespace apps;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // log lines reach a pipe as they happen
    const auto handles = zem::StartupHandles();
    if (handles.size() < 3) fatal("expected the launch channel, the file service and a start-up message");
    static Service s;  // shared by every task for the life of the process
    s.launch = handles[0];
    ConfigureRepository(s);
    const auto spawn = startup::Handle("spawn");
    if (!spawn) fatal("no spawn channel");
    s.spawn = *spawn;
    std::vector<update::AppFiles> image;
    // Before the file service is mounted: nothing here touches files.
    if (auto packages = startup::Handle("packages")) image = readPackages(zem::OwnedHandle(*packages));
    if (auto mounted = files::Mount(handles[1]); !mounted) fatal("files: {}", mounted.error());
    load(s);
    followImage(s, image);
    image.clear();
    sendRegistry(s);
    platform::Go([] { serveLaunch(s); });
    if (auto clients = startup::Handle("clients")) platform::Go([ch = *clients] { acceptClients(s, ch); });
    checkDaily(s);
}
