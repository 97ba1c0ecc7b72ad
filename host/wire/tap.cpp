#include "host/wire/tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "host/kernel/tap_offload.h"

namespace host::wire {
namespace {

// With offloads, Linux hands over and takes TCP segments of up to 64 KiB,
// which the kernel stand-in's device layer cuts into and joins from frames
// of the wire (host/kernel/tap_offload.h): one read or write per up to 45
// frames. Frames that pass through impairers are read and written one by
// one, as they were.
platform::Result<Fd> openTap(const std::string& name, bool offloads) {
    if (name.empty() || name.size() >= IFNAMSIZ)
        return platform::Fail(platform::Error::New(fmt::format("wire: bad TAP name {:?}", name)));
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid())
        return platform::Fail(platform::Error::New(fmt::format("wire: /dev/net/tun: {}", std::strerror(errno))));
    ifreq req{};
    req.ifr_flags = IFF_TAP | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (ioctl(fd.Get(), TUNSETIFF, &req) != 0)
        return platform::Fail(platform::Error::New(fmt::format("wire: TAP {}: {}", name, std::strerror(errno))));
    // A kernel that refuses the offloads still puts the header before each
    // packet, with nothing to cut: the device works as it would without.
    if (offloads) (void)ioctl(fd.Get(), TUNSETOFFLOAD, host::kernel::TapOffloads());
    return fd;
}

}  // namespace

platform::Result<std::unique_ptr<TapWire>> TapWire::Open(const std::string& name, Impairment how) {
    std::unique_ptr<TapWire> w(new TapWire());
    w->name_ = name;
    Fd tap = TRY(openTap(name, !how.Any()));
    DeviceInfo info{RandomMac(), 1500, 0};
    if (!how.Any()) {
        w->device_ = DeviceEnd{std::move(tap), info};
        return w;
    }
    auto pipe = TRY(FramePipe());
    w->device_ = DeviceEnd{std::move(pipe[0]), info};
    w->inner_ = std::move(pipe[1]);
    w->tap_ = std::move(tap);
    int tapFd = w->tap_.Get(), inner = w->inner_.Get();
    Impairment back = how;
    back.Seed = how.Seed + 1;  // the two directions draw different faults
    w->toLinux_ = std::make_unique<FramePump>(inner, tapFd, how);
    w->fromLinux_ = std::make_unique<FramePump>(tapFd, inner, back);
    return w;
}

}  // namespace host::wire
