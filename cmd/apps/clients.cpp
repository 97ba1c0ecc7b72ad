/*
 * Serves the apps protocol. acceptClients takes connection messages, each bringing a manifest as
 * its bytes and the client's channel as its one handle; Admit decides on the manifest, and an
 * admitted channel gets a task of its own running serve. That task answers one request through
 * handle before it reads the next. The tasks share Service, which must outlive them, and list
 * takes repoMu and mu one after the other, never both at once.
 */
#include "cmd/apps/clients.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "cmd/apps/launch.h"
#include "cmd/apps/repository.h"
#include "cmd/apps/store.h"
#include "cmd/apps/system_update.h"
#include "platform/quote.h"
#include "platform/task.h"
#include "sdk/zem/channel.h"

namespace apps {

std::optional<manifest::Manifest> Admit(std::span<const uint8_t> message) {
    auto m = manifest::Parse(message);
    if (!m || !m->Declares("apps")) return std::nullopt;
    return std::move(*m);
}

void acceptClients(Service& s, zem::Channel connections) {
    std::vector<uint8_t> buf(maxManifestMessage);
    for (;;) {
        std::array<zem::Handle, 1> handles{};
        auto got = zem::ReadMsgWait(connections, buf, handles);
        if (!got) {
            // A message with more handles than one, or too large, is dropped
            // by the read with its handles; any other failure ends accepting.
            if (got.error().Is(zem::ErrBufferTooSmall)) continue;
            return;
        }
        // There is room for one handle and a message with more fails the read, so this skips
        // messages with none, where there is no channel to own or close.
        if (got->Handles != 1) continue;
        zem::OwnedHandle channel(handles[0]);
        auto m = Admit(std::span<const uint8_t>(buf.data(), got->Bytes));
        if (!m) continue;  // closed without a word
        // serve takes the handle by value, but the captures of a non-mutable lambda are const;
        // behind the shared_ptr the handle can still be moved out.
        platform::Go([&s, m = std::move(*m), ch = std::make_shared<zem::OwnedHandle>(std::move(channel))] {
            serve(s, m, std::move(*ch));
        });
    }
}

void serve(Service& s, const manifest::Manifest& m, zem::OwnedHandle channel) {
    std::array<uint8_t, maxRequest> buf;
    for (;;) {
        auto got = zem::ReadMsgWait(channel.Get(), buf, {});
        if (!got) return;
        auto request =
            platform::json::Unmarshal<Request>(std::string_view(reinterpret_cast<const char*>(buf.data()), got->Bytes));
        Reply reply;
        // Text that is not a request costs the client only an error reply and the channel stays
        // open; a failed read or write ends the loop.
        if (!request) reply.Error = badRequest;
        else reply = handle(s, m, request->Op, request->Name, request->Count);
        if (!zem::WriteMsgWait(channel.Get(), Marshal(reply), {})) return;
    }
}

Reply handle(Service& s, const manifest::Manifest& m, std::string_view op, std::string_view name, int64_t count) {
    if (op == OpSystem || op == OpSystemKeep || op == opSystemUpdate) return system(s, op, count);
    platform::Status action;
    if (op == opList) {
        // the list alone
    } else if (op == opCheck) {
        action = check(s);
    } else if (op == opInstall) {
        action = install(s, name);
    } else if (op == OpRemove) {
        action = remove(s, name);
        if (action) sendRegistry(s);
    } else if (op == opStream) {
        // An empty name changes nothing, so the request then just asks which stream is followed;
        // the reply carries it either way.
        if (!name.empty()) action = setStream(name);
    } else {
        action = platform::Fail(platform::Error::New(fmt::format("no such request {}", platform::Quote(op))));
    }
    // Built after the action, so the client sees the state the action left, even beside an error.
    Reply reply = list(s);
    reply.Stream = stream();
    if (!action) {
        reply.Error = action.error().Message();
        LogError(fmt::format("{}'s {} {}: {}", m.Name, op, name, action.error()));
    }
    return reply;
}

Reply list(Service& s) {
    Reply reply;
    std::map<std::string, App> apps;
    {
        std::lock_guard lock(s.repoMu);
        if (s.client) {
            reply.Checked = s.client->Checked();
            reply.Stale = s.client->Stale();
            const std::string following = stream();
            // The record is reached through the shared client, so its fields are copied into the
            // rows while repoMu is held.
            if (const update::AppsRecord* record = s.client->Apps()) {
                for (const auto& [name, app] : record->Apps) {
                    const auto latest = app.LatestOn(following);
                    if (!latest) continue;
                    apps[name] = App{.Name = name,
                                     .Title = app.Title,
                                     .Summary = app.Summary,
                                     .Latest = latest->Name,
                                     .LatestVersion = latest->Version,
                                     .Size = latest->Package.Length,
                                     .Permissions = latest->Permissions};
                }
            }
        }
    }
    {
        std::lock_guard lock(s.mu);
        // Merges into the offered rows: with 1.2 offered and 1.0 installed, one row has
        // LatestVersion 1.2 and InstalledVersion 1.0. try_emplace reports true only for a name not
        // offered above, so an offered title is kept.
        for (const auto& [name, entry] : s.installed) {
            // An app the repository does not offer is shown as its manifest says.
            auto [it, unoffered] = apps.try_emplace(name);
            App& a = it->second;
            if (auto m = s.manifests.find(name); unoffered && m != s.manifests.end()) {
                a.Title = m->second.Title;
                a.Permissions = m->second.Permissions;
            }
            a.Name = name;
            a.Installed = entry.Name;
            a.InstalledVersion = entry.Version;
            a.Bundled = entry.Bundled;
        }
    }
    for (auto& [name, app] : apps) reply.Apps.push_back(std::move(app));
    return reply;
}

}  // namespace apps
