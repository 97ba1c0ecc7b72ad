#include "sdk/app/app.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "glide/ui/root.h"
#include "glide/ui/theme.h"
#include "sdk/app/loop.h"
#include "sdk/files/mount.h"
#include "sdk/permission/permission.h"
#include "sdk/startup/startup.h"
#include "sdk/win/conn.h"
#include "sdk/win/window.h"
#include "sdk/zem/handle.h"

namespace app {

namespace {

// Mounts the file service from the second start-up handle, once, when the
// program starts.
void mountFiles() {
    auto handles = zem::StartupHandles();
    if (handles.size() < 2) return;
    if (auto st = files::Mount(handles[1]); !st) fmt::print(stderr, "app: files: {}\n", st.error());
}

// Mounts on the first call of Args, Request or Run, never during static
// initialisation: the error values the mount compares with live in other
// files, whose globals may not be constructed yet then.
void startOnce() {
    static const bool started = [] {
        mountFiles();
        return true;
    }();
    (void)started;
}

// The process's window connection, set by Run.
std::unique_ptr<win::Conn> conn;

class WindowFrame final : public Frame {
public:
    explicit WindowFrame(win::Window& w) : w_(w) {}
    glide::Surface Surface() override { return w_.Surface(); }
    double Scale() const override { return w_.Scale(); }
    platform::Status Present(glide::Rect r) override { return w_.Present(r); }
    platform::Status SetCursor(uint32_t shape) override { return w_.SetCursor(shape); }

private:
    win::Window& w_;
};

}  // namespace

ui::Size WindowSize(const Window& w) {
    if (w.Size.W == 0 || w.Size.H == 0) return {480, 320};
    return w.Size;
}

platform::Status Run(const Window& w, ui::WidgetPtr content) {
    startOnce();
    conn = TRY(win::Conn::Connect());
    ui::Size size = WindowSize(w);
    auto window = TRY(conn->NewWindowAccent(w.Title, uint32_t(size.W), uint32_t(size.H), w.Accent));
    auto theme = TRY(ui::NewTheme(float(window->Scale())));
    if (w.Accent != glide::Colour()) theme->SetAccent(w.Accent);
    auto root = ui::NewRoot(theme, std::move(content));
    WindowFrame frame(*window);
    Loop loop(frame, *root, w.OnClose);
    RunLoop(loop, window->Events());
    // The window is done with: its connection ends here, while everything
    // it hands events to is still alive.
    window.reset();
    conn.reset();
    return platform::Ok();
}

const std::vector<std::string>& Args() {
    startOnce();
    return startup::Args();
}

platform::Status Request(std::string_view p, std::string_view reason) {
    startOnce();
    return permission::Request(p, reason);
}

}  // namespace app
