// User-mode NAT: a DHCP server, a DNS forwarder and a gateway (10.0.2.2) to
// the host's loopback, with host ports forwarded to the guest, all in this
// process. No privileges needed.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/kernel/frame_batch.h"
#include "host/kernel/frame_sender.h"
#include "host/wire/device.h"
#include "host/wire/impair.h"

struct Slirp;
struct SlirpCb;

namespace host::wire {

struct HostForward {
    bool UDP = false;
    uint16_t HostPort = 0;   // on 127.0.0.1
    uint16_t GuestPort = 0;  // on the guest's leased address, 10.0.2.15
};

struct SlirpOptions {
    Impairment How;
    std::vector<HostForward> Forwards;
};

class SlirpWire {
public:
    static platform::Result<std::unique_ptr<SlirpWire>> Start(SlirpOptions options);
    ~SlirpWire();
    SlirpWire(const SlirpWire&) = delete;
    SlirpWire& operator=(const SlirpWire&) = delete;

    DeviceEnd Take() { return std::move(device_); }

    // The user-mode network's fixed plan.
    static constexpr const char* networkAddress = "10.0.2.0";
    static constexpr const char* gatewayAddress = "10.0.2.2";
    static constexpr const char* nameServer = "10.0.2.3";
    static constexpr const char* guestAddress = "10.0.2.15";

private:
    struct Timer;
    SlirpWire() = default;
    void loop();
    void wake();
    void toSlirp(std::span<const uint8_t> frame);
    void readGuestFrames();
    void runPendingInput();
    int nextTimerMs();
    void fireTimers();
    // Passes a frame from the NAT on to the guest.
    void toGuest(std::span<const uint8_t> frame);

    // The table of libslirp callbacks; they reach this object through its opaque pointer.
    static const struct SlirpCb* callbacks();
    void* newTimer(void (*cb)(void*), int id, void* cbOpaque);
    int addPoll(int fd, int events);
    int revents(int idx) const;

    ::Slirp* slirp_ = nullptr;
    DeviceEnd device_;
    Fd inner_, wake_;
    std::unique_ptr<Impairer> out_, in_;  // guest to NAT, NAT to guest
    std::list<std::unique_ptr<Timer>> timers_;
    std::vector<::pollfd> pollfds_;
    host::kernel::FrameBatch guestFrames_;  // the loop thread's
    // Frames for the guest from the loop thread, sent before it waits.
    std::unique_ptr<host::kernel::FrameSender> toGuest_;
    std::mutex pendingMu_;
    std::vector<std::vector<uint8_t>> pending_;  // guest frames from the delivery thread
    std::atomic<bool> stopping_{false};
    std::thread::id loopId_;
    std::thread thread_;
};

}  // namespace host::wire
