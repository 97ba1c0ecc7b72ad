#include "host/up/apps_control.h"

#include <fstream>
#include <map>
#include <sstream>

#include "sdk/zem/channel.h"

namespace host::up {
namespace {

using namespace std::chrono_literals;

// How long a launch may take to show: the service reads the app's files and
// the spawner checks its signatures (a large executable takes a moment).
constexpr auto launchLimit = 30s;
constexpr size_t commandSize = 16384;
constexpr size_t answerSize = 4 << 20;

struct Entry {
    std::string Name;
    bool Bundled = false;
};

}  // namespace
}  // namespace host::up

template <>
struct platform::json::Fields<host::up::Entry> {
    using E = host::up::Entry;
    static constexpr auto list = std::make_tuple(Field("name", &E::Name), Field("bundled", &E::Bundled));
};

namespace host::up {

std::vector<AppRow> Rows(const std::vector<manifest::Manifest>& manifests, const std::filesystem::path& registryFile) {
    std::ifstream in(registryFile);
    std::stringstream text;
    text << in.rdbuf();
    std::map<std::string, Entry> entries;
    (void)platform::json::UnmarshalInto(text.str(), entries);
    std::vector<AppRow> rows;
    for (const auto& m : manifests) {
        const auto it = entries.find(m.Name);
        rows.push_back({m.Name, m.Title, it == entries.end() ? "" : it->second.Name,
                        it != entries.end() && it->second.Bundled});
    }
    return rows;
}

void ServeAppsCommands(zem::OwnedHandle channel, Launcher& launcher, const std::filesystem::path& registryFile) {
    std::vector<uint8_t> buf(commandSize);
    for (;;) {
        auto got = zem::ReadMsgWait(channel.Get(), buf, {});
        if (!got) return;
        AppsAnswer answer;
        auto command = platform::json::Unmarshal<AppsCommand>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->bytes));
        if (!command) {
            answer.Error = command.error().Message();
        } else if (command->Op == "list") {
            auto manifests = launcher.Registry(platform::After(10s));
            if (manifests) answer.Apps = Rows(*manifests, registryFile);
            else answer.Error = manifests.error().Message();
        } else if (command->Op == "launch") {
            auto pid = launcher.Launch(command->App, command->Args, platform::After(launchLimit));
            if (pid) answer.Process = *pid;
            else answer.Error = pid.error().Message();
        } else {
            answer.Error = "unknown command " + command->Op;
        }
        if (!zem::WriteMsgWait(channel.Get(), platform::json::Marshal(answer), {})) return;
    }
}

platform::Result<AppsAnswer> Call(zem::Channel channel, const AppsCommand& command) {
    TRY(zem::WriteMsgWait(channel, platform::json::Marshal(command), {}));
    std::vector<uint8_t> buf(answerSize);
    zem::Received got = TRY(zem::ReadMsgWait(channel, buf, {}));
    return platform::json::Unmarshal<AppsAnswer>(std::string_view(reinterpret_cast<const char*>(buf.data()), got.bytes));
}

}  // namespace host::up
