// One app in a system booted for it: what `zem web` and `zem apps launch`
// (with no system running) do. The system boots with the development image;
// the app is launched through the application service, as the launcher
// would; its progress lines are relayed; its window is written as a PNG
// file after each load (web reader) or once it has drawn (other apps) when
// there is no display, or when asked; the session ends with the app.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/signal.h"

namespace host::up {

struct SessionOptions {
    std::string App;
    std::vector<std::string> Args;
    std::string NetworkAnswer = "ask";
    std::string PNG;        // where the window goes; empty: NAME.png in the current folder
    bool Once = false;      // end after the first PNG
    bool Headless = false;  // no real window even where a display is
    // With once: how long the app's question to use the network may stay
    // unanswered before the session gives up (the variable ZEM_ANSWER_WAIT,
    // in seconds, shortens it for tests).
    std::chrono::seconds AnswerWait{60};
    std::string Name = "zem";  // how the program calls itself in its lines
    // The system's programs and image; the launcher program is left out
    // when empty.
    std::string NetworkProgram, FilesProgram, AppsProgram, Image, LauncherProgram;
    // The repository the application service follows (see Options).
    std::string Repository, RepositoryURL;
};

// Runs the session until the app ends, `stopping` fires, or (with once) the
// first PNG is written; gives the program's exit status.
int RunApp(const SessionOptions& options, platform::Signal& stopping);

// Asks the app to end when `stopping` fires: call from the signal task.
void StopApp();

// Starts the task that takes the signals of `stop` (StartForeground's set):
// each fires `stopping` and asks the app to end.
void StopOnSignals(const sigset_t& stop, platform::Signal& stopping);

}  // namespace host::up
