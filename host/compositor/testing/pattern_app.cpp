// A windowed app for the compositor's tests: opens a window of the size in
// its arguments, draws the test pattern over the whole window for every
// frame, and reports what happens to it, one text line per message, on its
// second start-up handle: "frame W H", "configure W H SCALE", "pointer X Y
// BUTTONS", "key CODE VALUE", "scroll DX DY", "focus 0|1". A Close ends it.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "host/compositor/testing/pattern.h"
#include "sdk/win/conn.h"
#include "sdk/win/window.h"
#include "sdk/zem/channel.h"

namespace {

zem::Channel report = zem::noHandle;

void say(const std::string& line) { (void)zem::Write(report, line); }

void draw(win::Window& w) {
    glide::Surface s = w.Surface();
    for (std::ptrdiff_t y = 0; y < s.H(); y++) {
        auto row = s.Row(y);
        for (std::ptrdiff_t x = 0; x < s.W(); x++)
            row[size_t(x)] = host::compositor::testing::PatternPixel(uint32_t(x), uint32_t(y));
    }
    if (auto sent = w.Present(s.Bounds()); !sent) {
        fmt::print(stderr, "pattern: present: {}\n", sent.error());
        std::exit(1);
    }
    say(fmt::format("frame {} {}", s.W(), s.H()));
}

}  // namespace

int main(int argc, char** argv) {
    auto handles = zem::StartupHandles();
    if (handles.size() >= 2) report = handles[1];
    uint32_t width = argc > 1 ? uint32_t(std::atoi(argv[1])) : 200;
    uint32_t height = argc > 2 ? uint32_t(std::atoi(argv[2])) : 120;
    auto conn = win::Conn::Connect();
    if (!conn) {
        fmt::print(stderr, "pattern: {}\n", conn.error());
        return 1;
    }
    auto w = (*conn)->NewWindowAccent("pattern", width, height, glide::Colour(0xff3070c0));
    if (!w) {
        fmt::print(stderr, "pattern: {}\n", w.error());
        return 1;
    }
    draw(**w);
    while (auto e = (*w)->Events().Pop()) {
        if (auto* c = std::get_if<win::Configure>(&*e)) {
            say(fmt::format("configure {} {} {}", c->Width, c->Height, c->Scale));
            draw(**w);
        } else if (auto* p = std::get_if<win::Pointer>(&*e)) {
            say(fmt::format("pointer {} {} {}", p->X, p->Y, p->Buttons));
        } else if (auto* k = std::get_if<win::Key>(&*e)) {
            say(fmt::format("key {} {}", k->Code, k->Value));
        } else if (auto* s = std::get_if<win::Scroll>(&*e)) {
            say(fmt::format("scroll {} {}", s->DX, s->DY));
        } else if (auto* f = std::get_if<win::Focus>(&*e)) {
            say(fmt::format("focus {}", f->Focused ? 1 : 0));
        } else if (std::holds_alternative<win::Close>(*e)) {
            say("close");
            return 0;
        }
    }
    return 0;  // the compositor went away
}
