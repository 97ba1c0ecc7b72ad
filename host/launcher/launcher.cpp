#include "host/launcher/launcher.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "glide/ui/context.h"
#include "glide/ui/focus_ring.h"
#include "glide/ui/follow.h"
#include "glide/ui/icon.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/text.h"
#include "glide/ui/theme.h"
#include "glide/ui/wake.h"
#include "host/launcher/note.h"
#include "manifest/fields.h"

namespace launcher {

std::vector<std::string> SplitArgs(std::string_view text) {
    std::vector<std::string> words;
    constexpr std::string_view space = " \t\r\n";
    for (size_t at = text.find_first_not_of(space); at != std::string_view::npos;) {
        size_t end = std::min(text.find_first_of(space, at), text.size());
        words.emplace_back(text.substr(at, end - at));
        at = text.find_first_not_of(space, end);
    }
    return words;
}

namespace {

ui::TextW::FaceFn titleFace() {
    return [](const ui::Theme& t) -> glide::Face& { return *t.Title; };
}

// The scheme of an address ("https" of "https://example.com/"), if it has one.
std::optional<std::string> schemeOf(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(address.substr(0, colon));
    if (!manifest::ValidScheme(scheme)) {
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!manifest::ValidScheme(scheme)) return std::nullopt;
    }
    return scheme;
}

}  // namespace

Launcher::Launcher(Send send) : send_(std::move(send)) {
    field_ = ui::TextField(args_, "An address, or what to open an app with")->OnSubmit([this](const std::string& text) {
        // Enter opens the address with the app that opens its scheme.
        auto scheme = schemeOf(text);
        if (!scheme) {
            status_->Set("Choose the app to open it with");
            return;
        }
        for (const auto& m : shown_)
            if (m.Opens(*scheme)) return Launch(m.Name);
        status_->Set(fmt::format("No app opens {} addresses", *scheme));
    });
    grid_ = ui::Grid(cellWidth, {})->Gap(ui::Spacing);
    content_ = ui::Column({ui::Text("Apps")->Face(titleFace()), field_,
                           ui::TextFunc([status = status_] { return status->Get(); })->Secondary(),
                           // The grid is brought up to date with the registry before every measuring;
                           // inside the scroll view it keeps room for a tile's focus ring.
                           ui::Expand(ui::Scroll(ui::Follow(
                               [this, box = ui::Column({grid_})
                                                ->Padding(float(ui::focusRingReach))
                                                ->Align(ui::Align::Stretch)] {
                                   sync();
                                   return box;
                               })))})
                   ->Padding(ui::Margin)
                   ->Gap(ui::Spacing)
                   ->Align(ui::Align::Stretch);
}

platform::Status Launcher::Registry(std::string_view message) {
    // Each manifest is read as strictly as the service read it: a message
    // with one that breaks a rule is refused whole.
    std::vector<manifest::Manifest> manifests;
    for (const auto& raw : TRY(platform::json::Unmarshal<std::vector<platform::json::Raw>>(message)))
        manifests.push_back(TRY(manifest::Parse(raw.Text)));
    {
        std::lock_guard lock(mu_);
        titles_.clear();
        for (const auto& m : manifests) titles_.emplace_back(m.Name, m.Title);
        pending_ = std::move(manifests);
    }
    ui::Invalidate();
    return platform::Ok();
}

platform::Status Launcher::Note(std::string_view message) {
    auto note = TRY(platform::json::Unmarshal<LaunchNote>(message));
    std::string title = note.App;
    {
        // Titles are the event-loop task's; the registry last received is
        // read here instead.
        std::lock_guard lock(mu_);
        for (const auto& m : titles_)
            if (m.first == note.App) title = m.second;
    }
    status_->Set(fmt::format("Cannot open {}: {}", title, note.Error));
    return platform::Ok();
}

platform::Status Launcher::Received(std::string_view message) {
    const size_t first = message.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && message[first] == '{') return Note(message);
    return Registry(message);
}

void Launcher::sync() {
    std::optional<std::vector<manifest::Manifest>> next;
    {
        std::lock_guard lock(mu_);
        next.swap(pending_);
    }
    if (!next) return;
    shown_ = std::move(*next);
    std::map<std::string, Shown> kept;
    std::vector<ui::WidgetPtr> items;
    for (const auto& m : shown_) {
        auto it = tiles_.find(m.Name);
        // An app whose manifest changed (a new icon, title or colour) gets
        // a new tile; the others keep theirs.
        Shown tile = it != tiles_.end() && it->second.Manifest == m ? std::move(it->second) : Shown{m, tileFor(m)};
        items.push_back(tile.Tile);
        kept.emplace(m.Name, std::move(tile));
    }
    tiles_ = std::move(kept);
    grid_->Items() = std::move(items);
}

std::shared_ptr<ui::TileW> Launcher::tileFor(const manifest::Manifest& m) {
    const glide::Colour colour = manifest::ParseColour(m.Colour).value_or(glide::Accent);
    // A title wider than the cell is cut short: it would run into the next app's.
    auto label = ui::Column({ui::Icon(m.Icon, colour, iconSize), ui::Text(m.Title)->Ellipsis()})
                     ->Align(ui::Align::Centre)
                     ->Gap(6);
    return ui::Tile(label, [this, name = m.Name] { Launch(name); });
}

void Launcher::Launch(const std::string& app) {
    auto shown = std::find_if(shown_.begin(), shown_.end(), [&](const manifest::Manifest& m) { return m.Name == app; });
    const std::string title = shown != shown_.end() ? shown->Title : app;
    if (auto sent = send_({app, SplitArgs(args_->Get())}); !sent) {
        status_->Set(fmt::format("Cannot open {}: {}", title, sent.error()));
        return;
    }
    status_->Set(fmt::format("Opening {}", title));
    args_->Set("");
}

std::vector<std::pair<std::string, std::shared_ptr<ui::TileW>>> Launcher::Tiles() const {
    std::vector<std::pair<std::string, std::shared_ptr<ui::TileW>>> out;
    for (const auto& m : shown_) out.emplace_back(m.Name, tiles_.at(m.Name).Tile);
    return out;
}

}  // namespace launcher
