/*
 * Carries app launches over a channel as JSON, one message for a command and one for its answer.
 * Call writes a command and blocks for the reply, while ServeAppsCommands reads, runs the launch
 * and answers before it reads again, so a slow launch holds up later commands on that channel.
 */
#include "host/up/apps_control.h"

#include "sdk/zem/channel.h"

namespace host::up {
namespace {

using namespace std::chrono_literals;

// How long a launch may take to show: the service reads the app's files and
// the spawner checks its signatures (a large executable takes a moment).
constexpr auto launchLimit = 30s;
constexpr size_t commandSize = 16384;
constexpr size_t answerSize = 4096;

}  // namespace

void ServeAppsCommands(zem::OwnedHandle channel, Launcher& launcher) {
    std::vector<uint8_t> buf(commandSize);
    for (;;) {
        auto got = zem::ReadMsgWait(channel.Get(), buf, {});
        if (!got) return;
        AppsAnswer answer;
        auto command = platform::json::Unmarshal<AppsCommand>(
            std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        // Malformed JSON is answered with an error and the loop goes on; only a failed read or
        // write ends it.
        if (!command) {
            answer.Error = command.error().Message();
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

// A failed Result means the exchange broke; a refused launch arrives as a good Result with Error
// set, so check both.
platform::Result<AppsAnswer> Call(zem::Channel channel, const AppsCommand& command) {
    TRY(zem::WriteMsgWait(channel, platform::json::Marshal(command), {}));
    std::vector<uint8_t> buf(answerSize);
    zem::Received got = TRY(zem::ReadMsgWait(channel, buf, {}));
    return platform::json::Unmarshal<AppsAnswer>(std::string_view(reinterpret_cast<const char*>(buf.data()), got.Bytes));
}

}  // namespace host::up
