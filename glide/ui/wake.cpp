/*
 * Holds the wake queue and the replaceable clock as function-local statics, each built on first
 * use, so initialisation order between source files does not matter.
 */
#include "glide/ui/wake.h"

namespace ui {

namespace {
std::function<platform::MonoTime()>& clock() {
    static std::function<platform::MonoTime()> now;
    return now;
}
}  // namespace

platform::Queue<WakeSignal>& Wake() {
    static platform::Queue<WakeSignal> wake(1);
    return wake;
}

void Invalidate() { Wake().TryPush(WakeSignal{}); }

platform::MonoTime Now() {
    auto& now = clock();
    return now ? now() : platform::MonoNow();
}

void SetClock(std::function<platform::MonoTime()> now) { clock() = std::move(now); }

}  // namespace ui
