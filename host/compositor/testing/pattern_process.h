// The pattern app (pattern_app.cpp) as a process started by host/spawn on a
// window channel of the server, with the channel it reports on.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "host/compositor/window_server.h"
#include "host/spawn/spawn.h"
#include "sdk/zem/channel.h"

namespace host::compositor::testing {

class PatternApp {
public:
    PatternApp(WindowServer& server, int width, int height) {
        auto [ours, theirs] = zem::NewChannel().value();
        report_ = zem::OwnedHandle(ours);
        spawn::Program p;
        p.Path = ZEM_PATTERN_APP;
        p.Argv = {std::to_string(width), std::to_string(height)};
        p.Handles.push_back(server.NewClient("pattern").value());
        p.Handles.emplace_back(theirs);
        process_.emplace(spawn::Spawn(std::move(p)).value());
    }

    // The next line the app reported ("timed out" after 10 seconds).
    std::string Next() {
        std::array<uint8_t, 256> buf;
        auto ready = zem::Wait(report_.Get(), zem::SigReadable | zem::SigPeerClosed, 10'000'000'000);
        if (!ready) return "timed out";
        auto got = zem::Read(report_.Get(), buf);
        if (!got) return got.error().Message();
        return std::string(reinterpret_cast<char*>(buf.data()), *got);
    }

    // Reads lines until `line` comes; the lines skipped before it (and how
    // reading ended) otherwise.
    std::string Expect(const std::string& line) {
        std::string skipped;
        for (;;) {
            std::string got = Next();
            if (got == line) return "";
            skipped += got + "; ";
            if (got == "timed out" || got.find("closed") != std::string::npos) return skipped;
        }
    }

    spawn::Process& Process() { return *process_; }

private:
    zem::OwnedHandle report_;
    std::optional<spawn::Process> process_;
};

}  // namespace host::compositor::testing
