/*
 * Runs libslirp's user-mode NAT behind a frame pipe whose other end is handed out as the guest's
 * device. One loop thread polls the pipe, an eventfd and libslirp's own sockets, and makes the
 * calls into the NAT while it runs. Guest frames go through the out_ impairer into slirp_input;
 * the NAT's frames come back through send_packet, the in_ impairer and toGuest. Impairers may also
 * deliver from a thread of their own, so toSlirp and toGuest check which thread they are on. Start
 * builds everything before the thread begins, and the destructor joins the thread before it takes
 * anything apart.
 */
#include "host/wire/slirp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <slirp/libslirp.h>

#include <fmt/format.h>

namespace host::wire {

// One libslirp timer. Its address is the handle libslirp holds, so timers_ keeps each one behind a
// unique_ptr until timer_free. When Cb is null, ID and CbOpaque identify the timer to
// slirp_handle_timer.
struct SlirpWire::Timer {
    void (*Cb)(void*) = nullptr;  // old-style timers call back directly
    int ID = -1;                   // new-style timers go through slirp_handle_timer
    void* CbOpaque = nullptr;
    int64_t ExpireMs = -1;         // -1: not armed
};

namespace {

in_addr addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Serves both libslirp's clock_get_ns and the timer code here. The two must share a clock, because
// the expiry times passed to timer_mod are compared with this one.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// An early return destroys `w`, whose destructor copes with a partly built object: no thread, null
// impairers or no NAT yet.
platform::Result<std::unique_ptr<SlirpWire>> SlirpWire::Start(SlirpOptions options) {
    std::unique_ptr<SlirpWire> w(new SlirpWire());
    auto pipe = TRY(FramePipe());
    w->device_ = DeviceEnd{std::move(pipe[0]), DeviceInfo{RandomMac(), 1500, 0}};
    w->inner_ = std::move(pipe[1]);
    w->wake_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

    SlirpConfig cfg{};
    // Config version 4 is what lets libslirp create timers through timer_new_opaque.
    cfg.version = 4;
    cfg.in_enabled = true;
    cfg.vnetwork = addr(networkAddress);
    cfg.vnetmask = addr("255.255.255.0");
    cfg.vhost = addr(gatewayAddress);
    cfg.vdhcp_start = addr(guestAddress);
    cfg.vnameserver = addr(nameServer);
    cfg.if_mtu = 1500;
    cfg.if_mru = 1500;
    // The raw pointer given to the callbacks stays good after Start returns, since moving the
    // unique_ptr does not move the object.
    w->slirp_ = slirp_new(&cfg, callbacks(), w.get());
    if (!w->slirp_) return platform::Fail(platform::Error::New("wire: the user-mode network could not start"));
    for (const auto& f : options.Forwards) {
        if (slirp_add_hostfwd(w->slirp_, f.UDP, addr("127.0.0.1"), f.HostPort, addr(guestAddress), f.GuestPort) != 0)
            return platform::Fail(platform::Error::New(
                fmt::format("wire: cannot forward {} port {} to the guest", f.UDP ? "udp" : "tcp", f.HostPort)));
    }

    Impairment back = options.How;
    // A different seed keeps the two directions from drawing the same faults: seed 7 outwards
    // means 8 inwards.
    back.Seed = options.How.Seed + 1;
    SlirpWire* self = w.get();
    w->out_ = std::make_unique<Impairer>(options.How, [self](std::span<const uint8_t> f) { self->toSlirp(f); });
    w->toGuest_ = std::make_unique<host::kernel::FrameSender>(w->inner_.Get());
    w->in_ = std::make_unique<Impairer>(back, [self](std::span<const uint8_t> f) { self->toGuest(f); });
    // Started last, because the loop uses out_, in_ and toGuest_ without checking them.
    w->thread_ = std::thread([self] { self->loop(); });
    return w;
}

// Joining comes first: after it no loop thread is using the NAT, so this thread may clean it up.
SlirpWire::~SlirpWire() {
    if (thread_.joinable()) {
        stopping_ = true;
        wake();
        thread_.join();
    }
    out_.reset();  // no more deliveries into the NAT
    in_.reset();
    if (slirp_) slirp_cleanup(slirp_);
}

void SlirpWire::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

// Frames for the NAT enter it only on the loop thread, which owns it.
void SlirpWire::toSlirp(std::span<const uint8_t> frame) {
    if (std::this_thread::get_id() == loopId_) {
        slirp_input(slirp_, frame.data(), static_cast<int>(frame.size()));
        return;
    }
    {
        std::lock_guard lock(pendingMu_);
        // The frame is copied because the span is only borrowed for the call, while the loop reads
        // the queue later.
        pending_.emplace_back(frame.begin(), frame.end());
    }
    wake();
}

// What the NAT sends while the loop works through a round goes to the guest
// in one call at the round's end; a frame an impairment held back comes
// from the delivery thread and goes at once.
void SlirpWire::toGuest(std::span<const uint8_t> frame) {
    if (std::this_thread::get_id() == loopId_) {
        toGuest_->Add(frame);
        return;
    }
    WriteFrame(inner_.Get(), frame);
}

void SlirpWire::runPendingInput() {
    std::vector<std::vector<uint8_t>> frames;
    {
        std::lock_guard lock(pendingMu_);
        // Swapping keeps the lock short: slirp_input runs without it, so the delivery thread can
        // go on queueing.
        frames.swap(pending_);
    }
    for (auto& f : frames) slirp_input(slirp_, f.data(), static_cast<int>(f.size()));
}

// Everything the guest queued, many frames a call.
void SlirpWire::readGuestFrames() {
    for (;;) {
        const auto got = guestFrames_.Read(inner_.Get());
        // Frames are submitted before Closed is looked at, so those that arrive together with the
        // close still reach the NAT.
        for (size_t i = 0; i < got.Frames; i++) out_->Submit(guestFrames_.Frame(i));
        if (got.Frames == 0 || got.Closed) return;
    }
}

// Milliseconds until the earliest armed timer, or -1 when none is armed. An overdue timer counts
// as 0, so the poll returns at once; with timers due in 250 ms and 90 s the result is 250, and
// with only the latter it is the 60000 cap.
int SlirpWire::nextTimerMs() {
    int64_t now = monotonicNs() / 1000000;
    int64_t best = -1;
    for (auto& t : timers_) {
        if (t->ExpireMs < 0) continue;
        int64_t left = std::max<int64_t>(0, t->ExpireMs - now);
        if (best < 0 || left < best) best = left;
    }
    // The -1 for "none" passes through min unchanged.
    return static_cast<int>(std::min<int64_t>(best, 60000));
}

void SlirpWire::fireTimers() {
    int64_t now = monotonicNs() / 1000000;
    for (auto& t : timers_) {
        if (t->ExpireMs < 0 || t->ExpireMs > now) continue;
        // Disarmed before the callback runs, so that a callback which arms the timer again through
        // timer_mod keeps its new expiry.
        t->ExpireMs = -1;
        if (t->Cb) t->Cb(t->CbOpaque);
        else slirp_handle_timer(slirp_, static_cast<SlirpTimerId>(t->ID), t->CbOpaque);
    }
}

void SlirpWire::loop() {
    loopId_ = std::this_thread::get_id();
    while (!stopping_) {
        pollfds_.clear();
        // The pipe and the eventfd must stay at indexes 0 and 1, which the code below relies on;
        // libslirp's descriptors follow from 2.
        pollfds_.push_back({inner_.Get(), POLLIN, 0});
        pollfds_.push_back({wake_.Get(), POLLIN, 0});
        uint32_t timeout = static_cast<uint32_t>(nextTimerMs());  // -1 becomes "no limit"
        // libslirp adds its descriptors through addPoll and may shorten the timeout for its own
        // needs.
        slirp_pollfds_fill(
            slirp_, &timeout, [](int fd, int events, void* self) { return static_cast<SlirpWire*>(self)->addPoll(fd, events); },
            this);
        int limit = timeout == UINT32_MAX ? -1 : static_cast<int>(timeout);
        // A failed poll does not end the loop: the entries were pushed with revents 0, so the
        // round goes on to pending frames and timers.
        int r = ::poll(pollfds_.data(), pollfds_.size(), limit);
        slirp_pollfds_poll(
            slirp_, r < 0, [](int idx, void* self) { return static_cast<SlirpWire*>(self)->revents(idx); }, this);
        if (pollfds_[1].revents & POLLIN) {
            // Reading resets the eventfd, or the next poll would return at once. It happens before
            // the queue is taken, so a frame queued later leaves the eventfd readable for another
            // round.
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
        }
        runPendingInput();
        if (pollfds_[0].revents & POLLIN) readGuestFrames();
        if (pollfds_[0].revents & POLLHUP) break;  // the network service is gone
        fireTimers();
        toGuest_->Flush();
    }
}

void* SlirpWire::newTimer(void (*cb)(void*), int id, void* cbOpaque) {
    auto t = std::make_unique<Timer>();
    t->Cb = cb;
    t->ID = id;
    t->CbOpaque = cbOpaque;
    auto* raw = t.get();
    timers_.push_back(std::move(t));
    return raw;
}

// Returns an index, not a pointer, because pollfds_ may reallocate as it grows. libslirp hands the
// index back to revents after the poll.
int SlirpWire::addPoll(int fd, int events) {
    short ev = 0;
    if (events & SLIRP_POLL_IN) ev |= POLLIN;
    if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
    if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
    pollfds_.push_back({fd, ev, 0});
    return static_cast<int>(pollfds_.size() - 1);
}

int SlirpWire::revents(int idx) const {
    short re = pollfds_[idx].revents;
    int ev = 0;
    if (re & POLLIN) ev |= SLIRP_POLL_IN;
    if (re & POLLOUT) ev |= SLIRP_POLL_OUT;
    if (re & POLLPRI) ev |= SLIRP_POLL_PRI;
    if (re & POLLERR) ev |= SLIRP_POLL_ERR;
    if (re & POLLHUP) ev |= SLIRP_POLL_HUP;
    return ev;
}

// Built once on first use and shared by all instances; `self` in each callback is the SlirpWire
// given to slirp_new.
const SlirpCb* SlirpWire::callbacks() {
    static const SlirpCb table = [] {
        SlirpCb c{};
        c.send_packet = [](const void* buf, size_t len, void* self) -> ssize_t {
            static_cast<SlirpWire*>(self)->in_->Submit(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), len));
            // The full length is reported even if the impairer drops the frame, so to the NAT a
            // loss looks like one on a real wire.
            return static_cast<ssize_t>(len);
        };
        c.guest_error = [](const char* msg, void*) { fmt::print(stderr, "wire: user-mode network: {}\n", msg); };
        c.clock_get_ns = [](void*) { return monotonicNs(); };
        c.timer_new = [](SlirpTimerCb cb, void* cbOpaque, void* self) {
            return static_cast<SlirpWire*>(self)->newTimer(cb, -1, cbOpaque);
        };
        c.timer_new_opaque = [](SlirpTimerId id, void* cbOpaque, void* self) {
            return static_cast<SlirpWire*>(self)->newTimer(nullptr, static_cast<int>(id), cbOpaque);
        };
        c.timer_free = [](void* timer, void* self) {
            static_cast<SlirpWire*>(self)->timers_.remove_if([timer](auto& t) { return t.get() == timer; });
        };
        c.timer_mod = [](void* timer, int64_t expireMs, void*) { static_cast<Timer*>(timer)->ExpireMs = expireMs; };
        // Nothing to register, as loop() asks for the whole descriptor set anew each round.
        c.register_poll_fd = [](int, void*) {};
        c.unregister_poll_fd = [](int, void*) {};
        c.notify = [](void* self) { static_cast<SlirpWire*>(self)->wake(); };
        return c;
    }();
    return &table;
}

}  // namespace host::wire
