#include "host/wire/pump.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <array>

#include "host/kernel/frame_batch.h"
#include "host/wire/device.h"

namespace host::wire {

namespace {

// The pump whose thread this is.
thread_local const FramePump* runningPump = nullptr;

}  // namespace

FramePump::FramePump(int from, int to, Impairment how)
    : from_(from),
      to_(to),
      stop_(eventfd(0, EFD_CLOEXEC)),
      sender_(to),
      impairer_(how, [this](std::span<const uint8_t> f) { deliver(f); }) {
    thread_ = std::thread([this] { run(); });
}

// Frames passed on from the pump's own thread wait for the end of its read;
// those an impairment held back come from the delivery thread and go at once.
void FramePump::deliver(std::span<const uint8_t> frame) {
    if (runningPump == this) {
        sender_.Add(frame);
        return;
    }
    WriteFrame(to_, frame);
}

FramePump::~FramePump() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    thread_.join();
}

void FramePump::run() {
    runningPump = this;
    host::kernel::FrameBatch batch;
    for (;;) {
        pollfd fds[2] = {{from_, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            // Everything queued is carried before the next wait, many
            // frames a call where the descriptor allows it.
            for (;;) {
                const auto got = batch.Read(from_);
                if (got.Error != 0) return;
                for (size_t i = 0; i < got.Frames; i++) impairer_.Submit(batch.Frame(i));
                sender_.Flush();
                if (got.Closed) return;  // the other side is gone
                if (got.Frames == 0) break;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return;
        }
    }
}

}  // namespace host::wire
