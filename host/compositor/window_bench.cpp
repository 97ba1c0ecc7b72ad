// The window round trip: an app presents a full 720x560 frame and waits for
// its FrameDone from the compositor, beside the bare channel round trip of a
// 64-byte message, and the frames per second of a window redrawn in full as
// fast as FrameDone allows.
#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "host/compositor/window_server.h"
#include "sdk/win/conn.h"
#include "sdk/win/window.h"
#include "sdk/zem/channel.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

// A 64-byte message to an echoing thread and back, over a channel.
double channelRoundTrip(int n) {
    auto [a, b] = zem::NewChannel().value();
    zem::OwnedHandle near(a), far(b);
    std::thread echo([&] {
        std::array<uint8_t, 64> buf;
        while (auto got = zem::ReadWait(far.Get(), buf))
            if (!zem::Write(far.Get(), std::span<const uint8_t>(buf.data(), *got))) break;
    });
    std::array<uint8_t, 64> msg{};
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        (void)zem::Write(near.Get(), msg);
        (void)zem::ReadWait(near.Get(), msg);
    }
    auto took = Clock::now() - start;
    near.Reset();
    echo.join();
    return micros(took, n);
}

// Full frames drawn, presented and confirmed; the time per frame.
double frameRoundTrip(int n) {
    host::compositor::WindowServer server({.Width = 800, .Height = 600, .Print = false});
    win::Conn conn(server.NewClient("bench").value());
    auto w = conn.NewWindowAccent("bench", 720, 560, glide::Colour(0xff2060a0)).value();
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        glide::Surface s = w->Surface();
        s.Clear(glide::Colour(0xff000000u | uint32_t(i * 0x010203)));
        (void)w->Present(s.Bounds());
        while (auto e = w->Events().Pop())
            if (win::Kind(*e) == win::KindFrameDone) break;
    }
    return micros(Clock::now() - start, n);
}

}  // namespace

int main() {
    const int channels = 20000, frames = 500;
    double channel = channelRoundTrip(channels);
    double frame = frameRoundTrip(frames);
    fmt::print("channel round trip, 64 bytes:            {:8.1f} us ({} round trips)\n", channel, channels);
    fmt::print("frame round trip, 720x560 Present->Done: {:8.1f} us ({} frames, drawing included)\n", frame, frames);
    fmt::print("ratio frame / channel:                   {:8.1f}\n", frame / channel);
    fmt::print("full redraws as fast as FrameDone allows: {:7.0f} frames/s\n", 1e6 / frame);
}
