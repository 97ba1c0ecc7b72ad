// The store: the apps a person has and the ones the repository offers, with
// their versions, summaries and sizes; checking the repository, installing,
// updating and removing apps, the release stream, and the system's status
// with its update. Requests go to the application service one at a time on
// a task of the store's own; while one runs a progress bar shows it, and
// every error the service answers is shown where the person acted: under
// the app, under the system, or under the store's title.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glide/colour.h"
#include "glide/ui/button.h"
#include "glide/ui/widget.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/apps/apps.h"

namespace store {

// Where an error is shown: under the title (the check, the stream, the
// list), under the system, or under an app (its name).
inline constexpr std::string_view atStore = "";
inline constexpr std::string_view atSystem = "\x01system";

// The store's accent colour, its manifest's.
inline constexpr glide::Colour Accent{0xffe0792f};

// "900 bytes", "12 KB", "2.3 MB", "1.1 GB".
std::string FormatSize(int64_t bytes);

class Store {
public:
    // Asks the service one request and waits for its reply; called on the
    // store's own task.
    using Ask = std::function<platform::Result<apps::Reply>(const apps::Request&)>;

    // Starts the task and asks for the list and the system's status.
    explicit Store(Ask ask);
    // Ends the task after the request it is waiting for, if any.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    ui::WidgetPtr Content() const { return content_; }

    // The person's actions; each queues its request(s).
    void Check();
    void Install(const std::string& app);
    void Remove(const std::string& app);
    void SetStream(const std::string& stream);
    void UpdateSystem();

    // What the person sees, for tests (any task).
    struct View {
        std::vector<apps::App> Apps;
        std::optional<apps::System> System;
        std::string Stream;
        std::map<std::string, std::string> Errors;  // by where
        std::string Busy;                           // what runs, empty when idle
        size_t Replies = 0;                         // replies taken in so far
    };
    View Seen() const;
    // Waits until `replies` replies have come in and nothing runs.
    bool WaitIdle(size_t replies, platform::MonoTime deadline) const;
    // The button labelled `label` of app `app` (or of atStore, atSystem) in
    // the last frame's widgets; null when there is none.
    std::shared_ptr<ui::ButtonW> ButtonOf(std::string_view where, std::string_view label) const;

private:
    struct Job {
        apps::Request Request;
        std::string Where;
        std::string Doing;  // "Installing Notes"
    };

    void queue(Job job);
    void work();
    void take(const Job& job, platform::Result<apps::Reply> reply);
    // On the event-loop task: the list's widgets for what is seen now.
    ui::WidgetPtr build();
    ui::WidgetPtr appRow(const apps::App& a, const View& v);
    ui::WidgetPtr systemRows(const View& v);
    std::shared_ptr<ui::ButtonW> button(const std::string& where, const std::string& label, std::function<void()> fn);
    ui::WidgetPtr errorLine(const View& v, const std::string& where);
    std::string displayTitle(const std::string& app) const;

    Ask ask_;
    ui::WidgetPtr content_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<Job> jobs_;  // guarded by mu_
    View view_;             // guarded by mu_
    uint64_t version_ = 0;  // guarded by mu_; moves with every change of view_
    platform::MonoTime busySince_{};
    bool ending_ = false;
    std::thread worker_;

    // The event-loop task's: the buttons of the last build.
    std::map<std::string, std::shared_ptr<ui::ButtonW>> buttons_;
};

}  // namespace store
