// The launcher a person sees: the installed apps as a grid of icons and
// titles, a field for what to open them with, and the launch requests that a
// click or Enter on an app sends. The registry it shows comes from the
// application service's registry messages and may change at any time: the
// grid follows it at the next frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glide/ui/field.h"
#include "glide/ui/grid.h"
#include "glide/ui/state.h"
#include "glide/ui/tile.h"
#include "glide/ui/widget.h"
#include "manifest/manifest.h"
#include "platform/json.h"
#include "platform/result.h"

namespace launcher {

// One launch request of the launch channel.
struct LaunchRequest {
    std::string App;
    std::vector<std::string> Args;
    bool operator==(const LaunchRequest&) const = default;
};

// The width of an app's cell and its icon's size, in design units.
inline constexpr float cellWidth = 112;
inline constexpr float iconSize = 56;

// The arguments typed in the field: its words, split at white space.
std::vector<std::string> SplitArgs(std::string_view text);

class Launcher {
public:
    using Send = std::function<platform::Status(const LaunchRequest&)>;
    explicit Launcher(Send send);

    // The window's content.
    ui::WidgetPtr Content() const { return content_; }

    // A registry message (a JSON array of manifests); any task may call it.
    // One that does not read, or holds a manifest that breaks a rule, is
    // refused and the grid stays as it was.
    platform::Status Registry(std::string_view message);

    // A note from zem that an app did not start (note.h); any task may call
    // it. Its reason is shown below the field.
    platform::Status Note(std::string_view message);
    // A message of the launch channel: a registry message or a note.
    platform::Status Received(std::string_view message);

    // Sends the launch request for `app` with the field's arguments; the
    // field is emptied once it went out. What went wrong is shown below the
    // field.
    void Launch(const std::string& app);

    // For tests: the apps' tiles in the grid's order (after a frame), the
    // field, and the line below it.
    std::vector<std::pair<std::string, std::shared_ptr<ui::TileW>>> Tiles() const;
    const std::shared_ptr<ui::FieldW>& Field() const { return field_; }
    std::string Status() const { return status_->Get(); }

private:
    // On the event-loop task: the grid's tiles for the registry now.
    void sync();
    std::shared_ptr<ui::TileW> tileFor(const manifest::Manifest& m);

    Send send_;
    std::shared_ptr<ui::State> args_ = ui::NewState("");
    std::shared_ptr<ui::State> status_ = ui::NewState("");
    std::shared_ptr<ui::FieldW> field_;
    std::shared_ptr<ui::GridW> grid_;
    ui::WidgetPtr content_;

    std::mutex mu_;
    std::optional<std::vector<manifest::Manifest>> pending_;  // guarded by mu_
    std::vector<std::pair<std::string, std::string>> titles_;  // guarded by mu_: the registry's names and titles
    // What the grid shows, in registry order, and each app's tile, kept
    // while the app stays so that its focus and hover stay too.
    std::vector<manifest::Manifest> shown_;
    struct Shown {
        manifest::Manifest Manifest;
        std::shared_ptr<ui::TileW> Tile;
    };
    std::map<std::string, Shown> tiles_;
};

}  // namespace launcher

template <>
struct platform::json::Fields<launcher::LaunchRequest> {
    using L = launcher::LaunchRequest;
    static constexpr auto list = std::make_tuple(Field("app", &L::App), Field("args", &L::Args, omitEmpty));
};
