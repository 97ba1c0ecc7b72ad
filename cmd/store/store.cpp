/*
 * Shows the apps and the system image a service offers, and sends it the user's requests one at a
 * time. Each button queues a job; a single worker thread takes the jobs in order, asks the service
 * without holding the lock, and files the reply in view_. Starting a job and filing its reply both
 * raise version_ and invalidate the interface, so that the Follow callback builds the widgets anew
 * from a copy of the view. mu_ guards the queue, the view and the version; buttons_ is used
 * without it.
 */
#include "cmd/store/store.h"

#include <cmath>

#include <fmt/format.h>

#include "glide/ui/context.h"
#include "glide/ui/follow.h"
#include "glide/ui/progress.h"
#include "glide/ui/scroll.h"
#include "glide/ui/stack.h"
#include "glide/ui/text.h"
#include "glide/ui/theme.h"
#include "glide/ui/wake.h"

namespace store {
namespace {

// Keeps a pointer to the member, not the face itself, so the face is looked up in whichever theme
// is passed in.
ui::TextW::FaceFn faceOf(std::unique_ptr<glide::Face> ui::Theme::*which) {
    return [which](const ui::Theme& t) -> glide::Face& { return *(t.*which); };
}

// Errors in the accent colour: they must not be missed.
constexpr glide::Colour errorColour{0xffff6b6b};

std::string systemLine(const files::SystemImage& image) {
    return fmt::format("Zem {} (version {})", image.Name, image.Version);
}

}  // namespace

std::string FormatSize(int64_t bytes) {
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = double(bytes);
    size_t unit = 0;
    for (v /= 1000; v >= 999.95 && unit + 1 < std::size(units); unit++) v /= 1000;
    // Tenths while the figure is small, whole units from 10 on.
    if (v < 9.95) return fmt::format("{:.1f} {}", v, units[unit]);
    return fmt::format("{:.0f} {}", v, units[unit]);
}

Store::Store(Ask ask) : ask_(std::move(ask)) {
    // The list is built again whenever what is seen changed.
    content_ = ui::Scroll(ui::Follow([this, built = uint64_t(0), list = ui::WidgetPtr()]() mutable {
        // The lock covers only this read, because build() takes mu_ itself. A change that lands
        // between the two may already be shown, and then merely costs one more build, since built
        // holds the older number.
        uint64_t version;
        {
            std::lock_guard lock(mu_);
            version = version_;
        }
        if (!list || version != built) {
            built = version;
            list = build();
        }
        return list;
    }));
    queue({{.Op = std::string(apps::opList)}, std::string(atStore), "Loading the apps"});
    queue({{.Op = std::string(apps::OpSystem)}, std::string(atSystem), "Reading the system's status"});
    // Started last, when the members it uses are ready and the first two jobs are queued.
    worker_ = std::thread([this] { work(); });
}

// Jobs not yet begun are dropped, but one already being asked is waited for: join() returns only
// after ask_ does. An owner whose ask_ can block must first make it return, as main() does by
// shutting the channel down.
Store::~Store() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
        jobs_.clear();
    }
    changed_.notify_all();
    worker_.join();
}

// Reads view_, so the caller must hold mu_. An app that is not listed, or has no title, goes by
// its name.
std::string Store::displayTitle(const std::string& app) const {
    for (const auto& a : view_.Apps)
        if (a.Name == app && !a.Title.empty()) return a.Title;
    return app;
}

void Store::Check() { queue({{.Op = std::string(apps::opCheck)}, std::string(atStore), "Checking the repository"}); }

// Serves both the Install and the Update button. The title is looked up in a scope of its own
// because queue() locks mu_ again.
void Store::Install(const std::string& app) {
    std::string title;
    {
        std::lock_guard lock(mu_);
        title = displayTitle(app);
    }
    queue({{.Op = std::string(apps::opInstall), .Name = app}, app, "Installing " + title});
}

void Store::Remove(const std::string& app) {
    std::string title;
    {
        std::lock_guard lock(mu_);
        title = displayTitle(app);
    }
    queue({{.Op = std::string(apps::OpRemove), .Name = app}, app, "Removing " + title});
}

// Jobs run in the order queued, so the system's status is asked for only after the request to
// change stream has been answered.
void Store::SetStream(const std::string& stream) {
    queue({{.Op = std::string(apps::opStream), .Name = stream}, std::string(atStore), "Changing to " + stream});
    // The system offered depends on the stream.
    queue({{.Op = std::string(apps::OpSystem)}, std::string(atSystem), "Reading the system's status"});
}

void Store::UpdateSystem() {
    queue({{.Op = std::string(apps::opSystemUpdate)}, std::string(atSystem), "Updating the system"});
}

void Store::queue(Job job) {
    {
        std::lock_guard lock(mu_);
        if (ending_) return;
        jobs_.push_back(std::move(job));
    }
    // The worker and the callers of WaitIdle() wait on the same condition, so waking just one
    // could wake the wrong one.
    changed_.notify_all();
}

void Store::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
            if (ending_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock that takes the job off the queue: otherwise WaitIdle() could
            // find no job and nothing busy while this one is still to be asked.
            view_.Busy = job.Doing;
            busySince_ = platform::MonoNow();
            version_++;
        }
        ui::Invalidate();
        take(job, ask_(job.Request));
        ui::Invalidate();
    }
}

void Store::take(const Job& job, platform::Result<apps::Reply> reply) {
    std::lock_guard lock(mu_);
    version_++;
    view_.Replies++;
    // With more jobs waiting the old text stays until the worker takes the next one, so the
    // progress bar does not vanish in between.
    if (jobs_.empty()) view_.Busy.clear();
    if (!reply) {
        // The service could not be asked at all.
        view_.Errors[job.Where] = fmt::format("The application service did not answer: {}", reply.error());
        changed_.notify_all();
        return;
    }
    if (reply->Error.empty())
        view_.Errors.erase(job.Where);
    else
        view_.Errors[job.Where] = reply->Error;
    const bool systemOp = job.Request.Op == apps::OpSystem || job.Request.Op == apps::opSystemUpdate ||
                          job.Request.Op == apps::OpSystemKeep;
    if (systemOp) {
        // A reply without a system leaves the last known one on show.
        if (reply->System) view_.System = std::move(reply->System);
    } else {
        view_.Apps = std::move(reply->Apps);
        view_.Stream = std::move(reply->Stream);
    }
    changed_.notify_all();
}

Store::View Store::Seen() const {
    std::lock_guard lock(mu_);
    return view_;
}

// The count of replies runs from construction and includes failed ones. The constructor's two jobs
// count, so after one Check() the figure to wait for is 3. Returns false if the deadline passes
// first.
bool Store::WaitIdle(size_t replies, platform::MonoTime deadline) const {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline,
                               [&] { return view_.Replies >= replies && jobs_.empty() && view_.Busy.empty(); });
}

// Finds only buttons made by the latest build, and null for others. It takes no lock, so it must
// not run at the same time as build().
std::shared_ptr<ui::ButtonW> Store::ButtonOf(std::string_view where, std::string_view label) const {
    auto it = buttons_.find(std::string(where) + "\n" + std::string(label));
    return it == buttons_.end() ? nullptr : it->second;
}

std::shared_ptr<ui::ButtonW> Store::button(const std::string& where, const std::string& label,
                                           std::function<void()> fn) {
    auto b = ui::Button(label, std::move(fn));
    buttons_[where + "\n" + label] = b;
    return b;
}

ui::WidgetPtr Store::errorLine(const View& v, const std::string& where) {
    auto it = v.Errors.find(where);
    if (it == v.Errors.end()) return nullptr;
    return ui::Text(it->second)->Colour(errorColour)->Wrap();
}

// The facts join into a line such as "installed 1.2 · update to 1.3 · 4.5 MB". The button
// callbacks copy the name, since they outlive the view that a refers to.
ui::WidgetPtr Store::appRow(const apps::App& a, const View& v) {
    std::vector<std::string> facts;
    if (!a.Installed.empty()) facts.push_back("installed " + a.Installed + (a.Bundled ? " (with the system)" : ""));
    if (!a.Latest.empty()) facts.push_back((a.Update() ? "update to " : "offered ") + a.Latest);
    if (a.Size > 0) facts.push_back(FormatSize(a.Size));
    std::vector<ui::WidgetPtr> buttons;
    if (a.Installed.empty() && a.LatestVersion > 0)
        buttons.push_back(button(a.Name, "Install", [this, n = a.Name] { Install(n); })->Primary());
    if (a.Update()) buttons.push_back(button(a.Name, "Update", [this, n = a.Name] { Install(n); })->Primary());
    if (!a.Installed.empty()) buttons.push_back(button(a.Name, "Remove", [this, n = a.Name] { Remove(n); }));
    std::vector<ui::WidgetPtr> lines = {
        ui::Text(a.Title.empty() ? a.Name : a.Title)->Face(faceOf(&ui::Theme::Label)),
        ui::Text(fmt::format("{}", fmt::join(facts, " · ")))->Secondary(),
    };
    if (!a.Summary.empty()) lines.push_back(ui::Text(a.Summary)->Wrap());
    if (!buttons.empty()) lines.push_back(ui::Row(std::move(buttons))->Gap(ui::Spacing));
    if (auto e = errorLine(v, a.Name)) lines.push_back(e);
    return ui::Column(std::move(lines))->Gap(6)->Align(ui::Align::Stretch);
}

ui::WidgetPtr Store::systemRows(const View& v) {
    std::vector<ui::WidgetPtr> lines = {ui::Text("System")->Face(faceOf(&ui::Theme::Title))};
    if (v.System) {
        const apps::System& s = *v.System;
        lines.push_back(ui::Text("Running " + systemLine(s.Running) +
                                 (s.Installed ? "" : ", from media without a system partition")));
        // A missing or older image counts as up to date, so only a higher version brings the
        // update button.
        if (s.Latest && s.Latest->Version > s.Running.Version) {
            lines.push_back(ui::Text(fmt::format("Offered: {}, {}", systemLine(*s.Latest), FormatSize(s.Size)))
                                ->Secondary());
            lines.push_back(ui::Row({button(std::string(atSystem), "Update the system", [this] { UpdateSystem(); })
                                         ->Primary()}));
        } else {
            lines.push_back(ui::Text("Up to date on the " + s.Channel + " stream")->Secondary());
        }
    }
    if (auto e = errorLine(v, std::string(atSystem))) lines.push_back(e);
    return ui::Column(std::move(lines))->Gap(6)->Align(ui::Align::Stretch);
}

// Must be called without mu_ held, as Seen() takes it. The start time is read separately because
// it is not part of the view.
ui::WidgetPtr Store::build() {
    const View v = Seen();
    platform::MonoTime since;
    {
        std::lock_guard lock(mu_);
        since = busySince_;
    }
    buttons_.clear();
    // Until the first list arrives the stream is empty, and the button then offers "development".
    const std::string other = v.Stream == "development" ? "release" : "development";
    std::vector<ui::WidgetPtr> items = {
        ui::Row({ui::Text("Store")->Face(faceOf(&ui::Theme::Display)), ui::Expand(ui::Text("")),
                 button(std::string(atStore), "Check", [this] { Check(); }),
                 button(std::string(atStore), "Use " + other, [this, other] { SetStream(other); })})
            ->Gap(ui::Spacing),
        ui::Text(v.Stream.empty() ? "" : "Stream: " + v.Stream)->Secondary(),
    };
    if (auto e = errorLine(v, std::string(atStore))) items.push_back(e);
    if (!v.Busy.empty()) {
        // The service tells no share of a download: the bar runs, and the
        // seconds so far show that it is alive.
        items.push_back(ui::TextFunc([busy = v.Busy, since] {
            // Runs on copies, so it needs no lock. The cast drops fractions: 0.9 s shows no
            // figure, 2.7 s shows "2 s".
            auto s = std::chrono::duration_cast<std::chrono::seconds>(platform::MonoNow() - since).count();
            return s < 1 ? busy + "…" : fmt::format("{}… {} s", busy, s);
        }));
        items.push_back(ui::Progress([] { return std::optional<float>(); }));
    }
    items.push_back(systemRows(v));
    items.push_back(ui::Text("Apps")->Face(faceOf(&ui::Theme::Title)));
    for (const auto& a : v.Apps) items.push_back(appRow(a, v));
    if (v.Apps.empty() && v.Busy.empty()) items.push_back(ui::Text("No apps here yet: Check asks the repository.")->Secondary());
    return ui::Column(std::move(items))->Padding(ui::Margin)->Gap(ui::Spacing)->Align(ui::Align::Stretch);
}

}  // namespace store
