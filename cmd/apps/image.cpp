#include "cmd/apps/image.h"

#include <array>
#include <map>
#include <set>
#include <string>

#include "abi/records.h"
#include "cmd/apps/store.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/memory.h"

namespace apps {
namespace {

constexpr size_t packageMessageSize = 4096;

// The app in one packages message, if the message is a package record with
// its memory object (taken over here).
std::optional<platform::Result<update::AppFiles>> unpackMessage(std::string_view text, zem::OwnedHandle memory,
                                                                std::string& name) {
    auto record = platform::json::Unmarshal<zem::abi::Package>(text);
    if (!record || record->Size < 1 || record->Size > update::MaxPackage) return std::nullopt;
    auto mapped = zem::Mapping::Map(memory.Get(), record->Size, false);
    if (!mapped) return std::nullopt;
    name = record->Name;
    // Unpackage copies the four contents out of the mapping.
    return update::Unpackage(mapped->View());
}

}  // namespace

std::vector<update::AppFiles> readPackages(zem::OwnedHandle channel) {
    std::vector<update::AppFiles> apps;
    std::array<uint8_t, packageMessageSize> buf;
    std::array<zem::Handle, 1> handles{};
    for (;;) {
        // A message with more handles than room is dropped by the read, its
        // handles closed; so is one larger than the buffer.
        auto got = zem::ReadMsg(channel.Get(), buf, handles);
        if (!got) {
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            break;  // empty or closed: the image's packages were queued before the start
        }
        if (got->Handles != 1) continue;
        zem::OwnedHandle memory(handles[0]);
        std::string name;
        auto unpacked =
            unpackMessage(std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes), std::move(memory), name);
        if (!unpacked) continue;
        if (!*unpacked) {
            LogError(fmt::format("the image's {}: {}", name, unpacked->error()));
            continue;
        }
        apps.push_back(std::move(**unpacked));
    }
    return apps;
}

platform::Status installBundled(Service& s, const update::AppFiles& a) {
    const std::map<std::string, std::vector<uint8_t>> files = {
        {a.Name + std::string(update::packageSuffixes[0]), a.Executable},
        {a.Name + std::string(update::packageSuffixes[1]), a.Signature},
        {a.Name + std::string(update::packageSuffixes[2]), a.Manifest},
        {a.Name + std::string(update::packageSuffixes[3]), a.ManifestSig},
    };
    const std::string hash = update::Hash(TRY(update::Package(a.Name, files)));
    {
        std::lock_guard lock(s.mu);
        if (auto it = s.installed.find(a.Name); it != s.installed.end()) {
            // The person's choice of the repository's version stands.
            if (!it->second.Bundled) return platform::Ok();
            if (it->second.Hash == hash) return platform::Ok();
        }
    }
    return put(s, a, 0, "image", true, hash);
}

void followImage(Service& s, const std::vector<update::AppFiles>& image) {
    std::set<std::string> present;
    for (const auto& a : image) {
        present.insert(a.Name);
        if (auto st = installBundled(s, a); !st) LogError(fmt::format("{} from the image: {}", a.Name, st.error()));
    }
    std::vector<std::string> gone;
    {
        std::lock_guard lock(s.mu);
        for (const auto& [name, entry] : s.installed)
            if (entry.Bundled && !present.contains(name)) gone.push_back(name);
    }
    for (const auto& name : gone)
        if (auto st = remove(s, name); !st) LogError(fmt::format("{}, no longer in the image: {}", name, st.error()));
}

}  // namespace apps
