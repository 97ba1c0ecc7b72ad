/*
 * Joins an inet::Stack to a TAP device whose other side is put in a network namespace, and keeps
 * it supplied with frames. Make builds the parts in order of need: namespace, device, NIC, stack,
 * and last the thread that runs the receive loop. That loop sleeps in poll on the device and an
 * eventfd; the destructor writes the eventfd to end it.
 */
#include "tests/interop/tap_stack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/network/nic.h"
#include "host/kernel/device.h"
#include "inet/frame_pool.h"
#include "sdk/zem/network.h"

namespace interop {

platform::Result<std::unique_ptr<TapStack>> TapStack::Make(const std::string& linuxCidr,
                                                           const std::string& stackCidr,
                                                           host::wire::Impairment how) {
    std::unique_ptr<TapStack> t(new TapStack());
    t->ns_ = TRY(host::testing::Netns::Make("zemtap"));
    // The remainder keeps the name to seven characters at most, within Linux's limit of 15: pid
    // 1234567 gives zt34567.
    std::string ifname = fmt::format("zt{}", ::getpid() % 100000);
    t->tap_ = TRY(host::wire::TapWire::Open(ifname, how));
    TRY(t->ns_->Adopt(ifname, linuxCidr));
    host::wire::DeviceEnd dev = t->tap_->Take();
    const host::kernel::DeviceInfo info = dev.Info;
    TRY(host::kernel::RegisterDevice(dev.FD.Get(), info));
    // Moving the Fd keeps its number, so the NIC and the later ForgetDevice name the descriptor
    // just registered.
    t->device_ = std::move(dev.FD);
    auto nic = std::make_shared<network::service::NIC>(t->device_.Get(), inet::HardwareAddr{info.MAC}, info.MTU);
    t->stack_ = inet::Stack::New(nic);
    if (!stackCidr.empty()) {
        inet::Config cfg;
        cfg.Addr = TRY(inet::Prefix::Parse(stackCidr));
        t->stack_->SetConfig(cfg);
    }
    t->stop_ = platform::Fd(eventfd(0, EFD_CLOEXEC));
    // The thread starts last because it reads device_, stop_ and stack_; the raw pointer stays
    // good when the unique_ptr is moved to the caller.
    t->receiver_ = std::thread([raw = t.get()] { raw->receive(); });
    return t;
}

TapStack::~TapStack() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    // Joined before the device is forgotten, so the loop no longer uses the descriptor or the
    // stack.
    receiver_.join();
    host::kernel::ForgetDevice(device_.Get());
}

void TapStack::receive() { ReceiveFrames(device_.Get(), stop_.Get(), *stack_); }

// The service's receive loop, with a way to end it when the test is over.
void ReceiveFrames(int device, int stop, inet::Stack& stack) {
    zem::Network dev = static_cast<zem::Network>(device);
    inet::FramePool pool;
    for (;;) {
        pollfd fds[2] = {{device, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        // Drains a burst on one wake-up; a failed Recv leads back to poll.
        for (;;) {
            auto frame = pool.Take();
            auto n = zem::Recv(dev, frame.Space());
            if (!n) break;
            stack.Input(std::move(frame).Received(*n));
        }
    }
}

}  // namespace interop
