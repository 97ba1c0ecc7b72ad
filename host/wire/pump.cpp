#include "host/wire/pump.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <array>

#include "host/kernel/frame_batch.h"
#include "host/wire/device.h"

namespace host::wire {

FramePump::FramePump(int from, Impairment how, Impairer::Sink sink)
    : from_(from), stop_(eventfd(0, EFD_CLOEXEC)), impairer_(how, std::move(sink)) {
    thread_ = std::thread([this] { run(); });
}

FramePump::~FramePump() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    thread_.join();
}

void FramePump::run() {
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
                if (got.Closed) return;  // the other side is gone
                if (got.Frames == 0) break;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return;
        }
    }
}

}  // namespace host::wire
