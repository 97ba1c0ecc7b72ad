/*
 * Passes whole frames to and from a network device through kernel calls, and unpacks the device
 * record from its byte layout.
 */
#include "sdk/zem/network.h"

#include <cstring>

#include "abi/calls.h"
#include "sdk/zem/call.h"

namespace zem {

platform::Result<NetworkInfo> Info(Network dev) {
    uint8_t record[abi::netInfoSize] = {};
    TRY(call(abi::SysNetInfo, dev, record));
    NetworkInfo info;
    std::memcpy(info.MAC.data(), record, 6);
    // The low byte comes first: 0x78 and 0x05 give 0x0578, an MTU of 1400.
    info.MTU = static_cast<uint16_t>(record[6] | (record[7] << 8));
    info.Kind = record[8];
    return info;
}

platform::Status Send(Network dev, std::span<const uint8_t> frame) {
    TRY(call(abi::SysNetSend, dev, frame.empty() ? nullptr : frame.data(), frame.size()));
    return platform::Ok();
}

platform::Result<size_t> Recv(Network dev, std::span<uint8_t> buf) {
    int64_t n = TRY(call(abi::SysNetRecv, dev, buf.empty() ? nullptr : buf.data(), buf.size()));
    return static_cast<size_t>(n);
}

platform::Result<size_t> RecvWait(Network dev, std::span<uint8_t> buf) {
    for (;;) {
        auto n = Recv(dev, buf);
        if (n || !n.error().Is(ErrShouldWait)) return n;
        // Waiting for SigPeerClosed too lets a lost device end the wait; the next Recv then
        // reports the error. A wake-up without a frame just goes round again.
        TRY(Wait(dev, SigReadable | SigPeerClosed, noTimeLimit));
    }
}

}  // namespace zem
