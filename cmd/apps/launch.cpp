/*
 * Connects the launcher to the spawner. serveLaunch decodes requests from the launch channel and
 * gives each good one to a task running start, which looks up the registry entry, reads the app's
 * package files, puts the executable in a memory object and sends it with the rest through
 * askSpawner. In the other direction, sendRegistry writes the manifests on the same channel. s.mu
 * covers only access to the registry, while s.spawnMu covers a whole exchange with the spawner.
 */
#include "cmd/apps/launch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "abi/records.h"
#include "cmd/apps/registry.h"
#include "platform/quote.h"
#include "platform/json.h"
#include "platform/task.h"
#include "sdk/files/fs.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/memory.h"
#include "update/package.h"

namespace apps {
namespace {

std::vector<uint8_t> bytesOf(std::string text) { return {text.begin(), text.end()}; }

// The executable in a memory object of its own, for the spawner.
platform::Result<zem::OwnedHandle> executableObject(std::span<const uint8_t> executable) {
    zem::OwnedHandle memory(TRY(zem::CreateMemory(executable.size())));
    zem::Mapping view = TRY(zem::Mapping::Map(memory.Get(), int64_t(executable.size()), true));
    std::memcpy(view.data(), executable.data(), executable.size());
    // Unmapped before the object is handed on, so this service keeps no writable view of it. On an
    // early return the OwnedHandle closes the object.
    TRY(view.Unmap());
    return memory;
}

// Sends the request with the executable's object attached and reads the
// spawner's reply; one request and reply at a time.
platform::Result<zem::abi::SpawnReply> askSpawner(Service& s, std::string_view request, zem::OwnedHandle memory) {
    // A reply carries no mark of its request, so the lock is held from the write to the read;
    // otherwise two starts at once could take each other's reply.
    std::lock_guard lock(s.spawnMu);
    const zem::Handle attached[] = {memory.Get()};
    // A failed write returns before the Release below, so the object is still closed here.
    TRY(zem::WriteMsgWait(s.spawn, request, attached));
    (void)memory.Release();  // the spawner's now
    std::array<uint8_t, zem::abi::maxSpawnReply> buf;
    zem::Received got = TRY(zem::ReadMsgWait(s.spawn, buf, {}));
    return platform::json::Unmarshal<zem::abi::SpawnReply>(
        std::string_view(reinterpret_cast<const char*>(buf.data()), got.Bytes));
}

}  // namespace

platform::Result<LaunchRequest> DecodeLaunch(std::string_view message) {
    LaunchRequest r = TRY(platform::json::Unmarshal<LaunchRequest>(message));
    if (r.Args.size() > maxLaunchArgs) return platform::Fail(platform::Error::New("too many arguments"));
    return r;
}

// Takes s.mu itself, so callers must not hold it. The sorted pointers refer into s.manifests and
// are good only under that lock.
std::string RegistryMessage(Service& s) {
    std::lock_guard lock(s.mu);
    std::vector<const manifest::Manifest*> sorted;
    for (const auto& [name, m] : s.manifests) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
    std::string out = "[";
    for (const auto* m : sorted) {
        // The text is longer than "[" from the second manifest on, so commas come only between
        // items, as in [A,B].
        if (out.size() > 1) out += ",";
        out += m->Marshal();
    }
    return out + "]";
}

void sendRegistry(Service& s) {
    if (auto st = zem::WriteMsgWait(s.launch, RegistryMessage(s), {}); !st)
        LogError(fmt::format("registry: {}", st.error()));
}

void serveLaunch(Service& s) {
    std::array<uint8_t, launchRequestSize> buf;
    for (;;) {
        auto got = zem::ReadMsgWait(s.launch, buf, {});
        if (!got) fatal("launch channel: {}", got.error());
        const std::string_view message(reinterpret_cast<const char*>(buf.data()), got->Bytes);
        auto request = DecodeLaunch(message);
        if (!request) {
            LogError(fmt::format("launch: bad request {}", platform::Quote(message)));
            continue;
        }
        // A separate task keeps this loop reading while files and the spawner are waited for, so
        // starts can finish in another order than requested.
        platform::Go([&s, r = std::move(*request)] {
            if (auto st = start(s, r.App, r.Args); !st) LogError(fmt::format("starting {}: {}", r.App, st.error()));
        });
    }
}

platform::Status start(Service& s, std::string_view name, const std::vector<std::string>& args) {
    Installed entry;
    {
        std::lock_guard lock(s.mu);
        auto it = s.installed.find(std::string(name));
        if (it == s.installed.end()) return platform::Fail(platform::Error::New(fmt::format("{} isn't installed", name)));
        // A copy, so that the file reads and the wait for the spawner go without s.mu.
        entry = it->second;
    }
    // Filled in the order of packageSuffixes: executable, its signature, manifest, the manifest's
    // signature.
    std::array<std::string, update::packageSuffixes.size()> contents;
    for (size_t i = 0; i < contents.size(); i++)
        contents[i] = TRY(files::ReadFile(PackageFile(name, entry, update::packageSuffixes[i])));
    if (contents[0].empty()) return platform::Fail(platform::Error::New("an empty executable"));

    zem::OwnedHandle memory = TRY(executableObject(
        std::span(reinterpret_cast<const uint8_t*>(contents[0].data()), contents[0].size())));
    const zem::abi::SpawnRequest request{.Args = args,
                                         .Size = int64_t(contents[0].size()),
                                         .Signature = bytesOf(std::move(contents[1])),
                                         .Manifest = bytesOf(std::move(contents[2])),
                                         .ManifestSig = bytesOf(std::move(contents[3]))};
    zem::abi::SpawnReply reply = TRY(askSpawner(s, platform::json::Marshal(request), std::move(memory)));
    // A failed exchange has already returned above; an Error here is the spawner's own refusal,
    // passed on as the result.
    if (!reply.Error.empty()) return platform::Fail(platform::Error::New(reply.Error));
    return platform::Ok();
}

}  // namespace apps
