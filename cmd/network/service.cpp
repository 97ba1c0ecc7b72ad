#include "cmd/network/service.h"

#include <map>

#include <fmt/format.h>

#include "cmd/network/configure.h"
#include "cmd/network/drop_report.h"
#include "cmd/network/nic.h"
#include "inet/frame_pool.h"
#include "platform/task.h"
#include "sdk/zem/network.h"

namespace network::service {

namespace {
const DeviceKind kinds[] = {{"wired", "eth"}, {"wireless", "wlan"}, {"cellular", "wwan"}};
}

const DeviceKind& KindOf(uint8_t number) { return number < std::size(kinds) ? kinds[number] : kinds[0]; }

NetworkInterface* Service::primary() const {
    for (const auto& i : Ifs)
        if (i->Stack->Config().Addr) return i.get();
    return Ifs.empty() ? nullptr : Ifs.front().get();
}

void AddInterfaces(Service& s, std::span<const zem::Handle> devices) {
    std::map<uint8_t, int> seen;  // devices met so far, per reported kind number
    for (zem::Network dev : devices) {
        auto info = zem::Info(dev);
        if (!info) {
            fmt::print(stderr, "network: {}\n", info.error());
            continue;
        }
        const DeviceKind& k = KindOf(info->Kind);
        auto i = std::make_unique<NetworkInterface>();
        i->St.Name = fmt::format("{}{}", k.Prefix, seen[info->Kind]++);
        i->St.Kind = k.Name;
        i->St.State = "configuring";
        inet::HardwareAddr mac{info->MAC};
        i->Stack = inet::Stack::New(std::make_shared<NIC>(dev, mac, info->MTU));
        fmt::print("network: {}, {} {}\n", i->St.Name, i->St.Kind, mac.String());
        NetworkInterface* raw = i.get();
        s.Ifs.push_back(std::move(i));
        platform::Go([raw, dev] { receive(*raw, dev); });
    }
    // Started once the list is complete: their lease callbacks report the
    // status of every interface.
    for (const auto& i : s.Ifs) start(s, *i);
}

void receive(NetworkInterface& i, zem::Network dev) {
    // A buffer per frame: the stack may keep the frame it is given.
    inet::FramePool pool;
    DropReport drops(i.St.Name);
    uint64_t dropped = 0;
    for (;;) {
        auto frame = pool.Take();
        auto n = zem::RecvWait(dev, frame.Space());
        if (!n) {
            fmt::print(stderr, "network: {}: receive: {}\n", i.St.Name, n.error());
            return;
        }
        i.Stack->Input(std::move(frame).Received(*n));
        // The clock is read only when the count moved.
        if (const uint64_t count = i.Stack->InputDropped(); count != dropped) {
            dropped = count;
            if (auto line = drops.Note(dropped, platform::MonoNow())) fmt::print("{}", *line);
        }
    }
}

}  // namespace network::service
