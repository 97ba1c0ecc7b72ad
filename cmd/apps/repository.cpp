/*
 * Connects the app service to its repository. ConfigureRepository fills in the address and the
 * roots, fetch turns a path into one HTTP request, and repo gives fetch to an update::Client as
 * its way to get files. check and install take s.repoMu and call refresh under it, because repo
 * and refresh don't lock. ConfigureRepository has to run before the first request: the HTTP client
 * and the repository client are each built once from the fields it sets, then kept.
 */
#include "cmd/apps/repository.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/apps/launch.h"
#include "cmd/apps/registry.h"
#include "cmd/apps/store.h"
#include "cmd/apps/system_update.h"
#include "cmd/apps/settings.h"
#include "sdk/files/fs.h"
#include "sdk/network/hooks.h"
#include "update/errors.h"
#include "update/package.h"

namespace apps {
namespace {

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

platform::Result<platform::http::Client*> httpClient(Service& s) {
    if (!s.http) {
        s.http = TRY(platform::http::Client::New(
            {.TimeLimit = repositoryTimeLimit, .UserAgent = "Zem-Apps/0.1", .ExtraRoots = s.ExtraRoots}));
    }
    return s.http.get();
}

// A host file named by the environment variable `name`, on a development
// machine; empty when not set or not readable.
std::string fileNamedBy(const char* name) {
    const char* path = std::getenv(name);
    if (path == nullptr || *path == '\0') return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void ConfigureRepository(Service& s) {
    s.RepoURL = builtinRepository;
    // fetch puts its own slash before the path, so "base//" is cut to "base" below and "a.json" is
    // asked for as "base/a.json".
    if (const char* url = std::getenv("ZEM_APPS_REPOSITORY"); url && *url) s.RepoURL = url;
    while (s.RepoURL.ends_with('/')) s.RepoURL.pop_back();
    std::string root(builtinTrustedRoot);
    // An unset variable, an unreadable file and an empty file all come back as an empty string,
    // and each leaves the built-in root in place.
    if (std::string named = fileNamedBy("ZEM_APPS_TRUSTED_ROOT"); !named.empty()) root = std::move(named);
    s.TrustedRoot.assign(root.begin(), root.end());
    s.ExtraRoots = fileNamedBy("ZEM_NET_CACERT");
    // Without a network handle every request fails with the library's error.
    (void)network::InstallHTTPHooks();
}

platform::Result<std::vector<uint8_t>> fetch(Service& s, std::string_view path, int64_t max) {
    if (s.RepoURL.empty()) return platform::Fail(platform::Error::New("no repository address is set"));
    platform::http::Client* http = TRY(httpClient(s));
    // The cast alone would turn -1 into the largest uint64_t, so a negative limit counts as 0.
    const uint64_t limit = max < 0 ? 0 : uint64_t(max);
    auto response = http->Get({.URL = s.RepoURL + "/" + std::string(path),
                               .BodyLimit = {limit, platform::http::BodyLimit::Past::Fail}});
    if (!response) {
        if (response.error().Is(platform::http::ErrTooLarge)) return platform::Fail(update::ErrLength.Wrap(path));
        return platform::Fail(response.error());
    }
    if (response->Status == 200) return std::vector<uint8_t>(response->Body.begin(), response->Body.end());
    if (response->Status == 403 || response->Status == 404) return platform::Fail(update::ErrNotFound);
    return platform::Fail(platform::Error::New(fmt::format("{}: {}", path, response->StatusText())));
}

platform::Result<update::Client*> repo(Service& s) {
    if (s.client) return &*s.client;
    update::State state{.Root = s.TrustedRoot};
    if (auto text = files::ReadFile(repositoryFile)) {
        auto saved = platform::json::Unmarshal<update::State>(*text);
        // A saved state that doesn't parse or has no root is passed over, and the client starts
        // from s.TrustedRoot instead.
        if (saved && !saved->Root.empty()) state = std::move(*saved);
    }
    if (state.Root.empty()) return platform::Fail(platform::Error::New("no trusted root is built in"));
    // The client is stored in s and its callback refers back to s, so s must stay at the same
    // address while the client is in use.
    s.client = TRY(update::Client::NewClient(std::move(state), [&s](std::string_view name, int64_t max) {
        return fetch(s, name, max);
    }));
    return &*s.client;
}

platform::Status refresh(Service& s) {
    update::Client* client = TRY(repo(s));
    TRY(client->Refresh());
    // Reached only after a successful Refresh, so a failed one leaves the saved file as it was. A
    // failed write fails the whole refresh, and with it an install.
    return writeFile(repositoryFile, bytesOf(platform::json::Marshal(client->State())));
}

platform::Status check(Service& s) {
    std::lock_guard lock(s.repoMu);
    return refresh(s);
}

std::chrono::seconds NextCheck(const platform::Status& result) {
    return result ? std::chrono::hours(24) : std::chrono::hours(1);
}

void checkDaily(Service& s) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    for (;;) {
        const platform::Status result = check(s);
        if (!result) LogError(fmt::format("checking for updates: {}", result.error()));
        // The wait begins when the check has ended and its lock is released: a successful check
        // that takes 2 minutes is followed by another 24 hours and 2 minutes after it started.
        std::this_thread::sleep_for(NextCheck(result));
    }
}

platform::Status install(Service& s, std::string_view name) {
    // Held to the end, download included, so checks, system updates and other installs wait. put
    // takes s.mu meanwhile, which keeps the order repoMu before mu.
    std::lock_guard lock(s.repoMu);
    // Success here also means that repo has set s.client, which the lines below use without
    // testing it.
    if (auto st = refresh(s); !st) return platform::Fail(st.error().Wrap("checking for apps"));
    // A repository without an apps list offers nothing to install.
    const update::App* app = nullptr;
    if (const update::AppsRecord* record = s.client->Apps()) {
        if (auto it = record->Apps.find(std::string(name)); it != record->Apps.end()) app = &it->second;
    }
    if (!app) return platform::Fail(platform::Error::New(fmt::format("there is no {} to install", name)));
    const std::string following = stream();
    const auto version = app->LatestOn(following);
    if (!version)
        return platform::Fail(
            platform::Error::New(fmt::format("{} has no version to install on the {} stream", name, following)));
    {
        // The block ends before put, which locks s.mu itself. With version 7 installed and 7 or 6
        // offered, nothing is downloaded; a bundled app is replaced whatever its number.
        std::lock_guard registry(s.mu);
        if (auto it = s.installed.find(std::string(name));
            it != s.installed.end() && !it->second.Bundled && it->second.Version >= version->Version)
            return platform::Ok();
    }
    const auto& target = version->Package;
    const auto package = TRY(s.client->Download(target.Path, target.Length, target.SHA256));
    const update::AppFiles files = TRY(update::Unpackage(package));
    // put files the app under files.Name, so without this test a request for one app could replace
    // another's entry.
    if (files.Name != name)
        return platform::Fail(platform::Error::New(fmt::format("{}'s package holds {}", name, files.Name)));
    TRY(put(s, files, version->Version, version->Name, false, update::Hash(package)));
    sendRegistry(s);
    return platform::Ok();
}

}  // namespace apps
