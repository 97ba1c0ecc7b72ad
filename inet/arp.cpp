// Address resolution: answering requests for the interface address, learning
// from the packets the stack is allowed to learn from, and resolving next
// hops on demand with a short retry loop and a memory of failures.
#include "inet/arp_packet.h"
#include "inet/ethernet_header.h"
#include "inet/inet.h"
#include "platform/wait.h"

namespace inet {

void Stack::arpInput(std::span<const uint8_t> packet) {
    auto p = ARPPacket::Parse(packet);
    if (!p) return;
    bool forUs = false;
    {
        std::lock_guard lock(mu);
        forUs = cfg.Addr && p->TargetIP == cfg.Addr->Addr;
        // Learn only about hosts already in the table or hosts talking to us,
        // so strangers cannot fill the table.
        auto it = arp.find(p->SenderIP);
        if (it != arp.end() || forUs) {
            if (it != arp.end() && it->second.waiting) it->second.waiting->Fire();
            arp[p->SenderIP] = arpEntry{p->SenderMAC, now() + arpLifetime, nullptr, false};
        }
    }
    if (p->Op == arpRequest && forUs) (void)sendARP(arpReply, p->SenderMAC, p->SenderIP);
}

platform::Status Stack::sendARP(uint16_t op, const HardwareAddr& targetMAC, IPAddr targetIP) {
    IPAddr self;  // 0.0.0.0 when the address went away meanwhile: a probe
    {
        std::lock_guard lock(mu);
        if (cfg.Addr) self = cfg.Addr->Addr;
    }
    ARPPacket p{op, mac, self, op == arpRequest ? HardwareAddr{} : targetMAC, targetIP};
    std::vector<uint8_t> frame(EthernetHeader::Size + ARPPacket::Size);
    p.Put(std::span(frame).subspan<EthernetHeader::Size, ARPPacket::Size>());
    return transmit(op == arpRequest ? Broadcast : targetMAC, etherARP, std::move(frame));
}

platform::Result<HardwareAddr> Stack::resolve(IPAddr a) {
    for (int i = 0; i < arpTries; i++) {
        std::shared_ptr<platform::Signal> answered;
        {
            std::lock_guard lock(mu);
            auto it = arp.find(a);
            if (it != arp.end() && !it->second.waiting && now() < it->second.expires) {
                if (it->second.failed) return platform::Fail(ErrUnreachable);
                return it->second.mac;
            }
            if (it == arp.end() || !it->second.waiting)
                it = arp.insert_or_assign(a, arpEntry{{}, {}, std::make_shared<platform::Signal>(), false}).first;
            answered = it->second.waiting;  // shared with every task resolving `a`
        }
        TRY(sendARP(arpRequest, HardwareAddr{}, a));
        platform::WaitAny({*answered, platform::Deadline::In(arpWait)});
    }
    std::lock_guard lock(mu);
    auto it = arp.find(a);
    if (it == arp.end() || it->second.waiting || it->second.failed) {
        arp.insert_or_assign(a, arpEntry{{}, now() + arpFailed, nullptr, true});
        return platform::Fail(ErrUnreachable);
    }
    // The answer came during the last wait: use it whatever its age.
    return it->second.mac;
}

}  // namespace inet
