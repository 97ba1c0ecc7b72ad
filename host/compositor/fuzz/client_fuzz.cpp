// Arbitrary message sequences from one client against the compositor's
// window half, mixed with input and geometry changes: nothing crashes, and
// once the client's channel closes its windows are gone.
//
// The input is a run of records: a selector byte, a length byte, then that
// many bytes. Selectors below 0xf0 send a message whose kind is picked by the
// selector (so most messages are requests the compositor understands) and
// whose fields are the bytes; from 0xf0 the compositor resizes, rescales,
// moves the pointer, presses a button, sends a key or closes a window.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/compositor/window_server.h"
#include "sdk/win/message.h"
#include "sdk/zem/channel.h"

namespace {

constexpr uint32_t kinds[] = {win::KindCreate, win::KindPresent, win::KindCursor, win::KindOpen,
                               win::KindFrameDone, 0};

uint32_t word(const uint8_t* p, size_t n, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < n; i++) v |= uint32_t(p[at + i]) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::compositor::WindowServer server({.Width = 320, .Height = 240, .Print = false});
    auto ch = server.NewClient("fuzz");
    if (!ch) return 0;
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t selector = data[at];
        size_t len = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* body = data + at + 2;
        at += 2 + len;
        uint32_t a = word(body, len, 0), b = word(body, len, 4);
        switch (selector) {
        case 0xf0: (void)server.ResizeWindow(a % 4, b % 300, (b >> 16) % 300); continue;
        case 0xf1: server.SetScale(a % 400); continue;
        case 0xf2: server.MovePointer(int(a % 400), int(b % 300)); continue;
        case 0xf3: server.PressButton(int(a % 4), b & 1); continue;
        case 0xf4: server.KeyEvent(a, int32_t(b % 3)); continue;
        case 0xf5: (void)server.CloseWindow(a % 4); continue;
        case 0xf6: (void)server.FocusWindow(a % 4); continue;
        default: break;
        }
        std::vector<uint8_t> msg(4 + len);
        uint32_t kind = kinds[selector % std::size(kinds)];
        if (kind == 0) kind = selector;
        std::memcpy(msg.data(), &kind, 4);
        if (len) std::memcpy(msg.data() + 4, body, len);
        (void)zem::Write(ch->Get(), msg);
    }
    ch->Reset();
    // The windows must go once the channel closes. The limit is generous:
    // on a loaded machine a sanitizer build tearing down large buffers took
    // over ten seconds, which is slowness, not a window left behind.
    if (!server.WaitWindows(0, platform::After(std::chrono::seconds(120)))) std::abort();
    return 0;
}
