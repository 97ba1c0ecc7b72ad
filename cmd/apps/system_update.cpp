/*
 * Follows a release stream and brings the device's system up to the newest release offered on it.
 * system carries out the requested action first and reads the status afterwards, so its reply
 * shows the result. updateSystem refreshes the repository's view under s.repoMu, lets
 * latestRelease choose, and hands the downloaded image to the file service. systemStatus makes the
 * same choice from the view already held, without refreshing it.
 */
#include "cmd/apps/system_update.h"

#include <algorithm>

#include "cmd/apps/registry.h"
#include "cmd/apps/repository.h"
#include "platform/quote.h"
#include "sdk/files/fs.h"
#include "sdk/files/system.h"

namespace apps {
namespace {

// Returns a view into the caller's text, which must outlive it. For " development\n" the first and
// last kept positions are 1 and 11, so the length is 11 - 1 + 1 = 11. Text that is all blanks
// returns early, because substr would throw on npos.
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blank = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

const platform::Error errNotInstalled = platform::Error::New(
    "Zem isn't installed here: started from a CD, a USB stick or a development image, it has no system partition to "
    "update");

}  // namespace

std::string stream() {
    // The file is read again on each call, so a change by setStream counts from the next call. An
    // unreadable file is passed on as an empty name.
    auto text = files::ReadFile(streamFile);
    return update::Stream(text ? trimmed(*text) : std::string_view());
}

platform::Status setStream(std::string_view name) {
    // The match is exact: "Release" or a name with a space after it is refused, and the file keeps
    // its old content.
    if (name != "release" && name != "development")
        return platform::Fail(
            platform::Error::New(fmt::format("no stream {}: release, or development", platform::Quote(name))));
    const std::string text = std::string(name) + "\n";
    TRY(writeFile(streamFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    LogProgress(fmt::format("following the {} stream", name));
    return platform::Ok();
}

std::optional<update::Release> latestRelease(const update::System* system, std::string_view stream) {
    if (!system) return std::nullopt;
    std::optional<update::Release> best;
    for (const auto& r : system->Releases) {
        // With releases 2, 5 and 4 that all match the stream and architecture, 2 is below
        // firstStoreRelease, 5 is taken and 4 doesn't beat it. Of two equal versions the first
        // stays.
        if (!update::Follows(stream, r.Channel) || r.Arch != architecture || r.Version < firstStoreRelease) continue;
        if (!best || r.Version > best->Version) best = r;
    }
    return best;
}

platform::Result<apps::System> systemStatus(Service& s) {
    const files::SystemInfo info = TRY(files::System());
    apps::System status{.Installed = info.Installed,
                        .Running = info.Running,
                        .Keep = info.Keep,
                        .Images = info.Images,
                        .Channel = stream()};
    // Waits while an install or a system update holds the lock through its download. With no
    // client or no matching release, Latest and Size keep their defaults.
    std::lock_guard lock(s.repoMu);
    if (s.client) {
        if (auto release = latestRelease(s.client->System(), status.Channel)) {
            status.Latest = files::SystemImage{.Version = release->Version, .Name = release->Name};
            status.Size = release->Image.Length;
        }
    }
    return status;
}

platform::Status updateSystem(Service& s) {
    const files::SystemInfo info = TRY(files::System());
    // Tested before the refresh, so a device without a system partition makes no request.
    if (!info.Installed) return platform::Fail(errNotInstalled);
    std::lock_guard lock(s.repoMu);
    if (auto st = refresh(s); !st) return platform::Fail(st.error().Wrap("checking for updates"));
    const auto release = latestRelease(s.client->System(), stream());
    if (!release) return platform::Ok();
    int64_t newest = info.Running.Version;
    // An image marked "bad" doesn't count as present. Running 5 with images 6 and a bad 7 gives
    // newest 6, so release 7 is downloaded again; were 7 not bad, there would be nothing to do.
    for (const auto& image : info.Images)
        if (image.State != "bad") newest = std::max(newest, image.Version);
    if (newest >= release->Version) return platform::Ok();
    auto image = s.client->Download(release->Image.Path, release->Image.Length, release->Image.SHA256);
    if (!image) return platform::Fail(image.error().Wrap(fmt::format("downloading Zem {}", release->Name)));
    if (auto st = files::InstallSystem(release->Version, release->Name, *image); !st)
        return platform::Fail(st.error().Wrap(fmt::format("installing Zem {}", release->Name)));
    LogProgress(fmt::format("Zem {} (version {}) to try at the next start", release->Name, release->Version));
    return platform::Ok();
}

Reply system(Service& s, std::string_view op, int64_t count) {
    platform::Status action;
    if (op == OpSystemKeep) {
        // The range is tested before the cast, which would turn -1 into 4294967295.
        if (count < 0 || count > 16) action = platform::Fail(platform::Error::New("keep between 0 and 16 previous systems"));
        else action = files::SetSystemKeep(uint32_t(count));
    } else if (op == opSystemUpdate) {
        action = updateSystem(s);
    }
    Reply reply;
    auto status = systemStatus(s);
    if (status) reply.System = std::move(*status);
    std::optional<platform::Error> failed;
    // The action's error goes ahead of the status's. After a failed action the reply still carries
    // the status if that could be read.
    if (!action) failed = action.error();
    else if (!status) failed = status.error();
    if (failed) {
        reply.Error = failed->Message();
        LogError(fmt::format("{}: {}", op, *failed));
    }
    return reply;
}

}  // namespace apps
