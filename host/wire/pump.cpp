#include "host/wire/pump.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <array>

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
    std::array<uint8_t, 65536> buf;
    for (;;) {
        pollfd fds[2] = {{from_, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            auto n = ReadFrame(from_, buf);
            if (!n || *n == 0) return;  // the other side is gone
            impairer_.Submit(std::span<const uint8_t>(buf.data(), *n));
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return;
        }
    }
}

}  // namespace host::wire
