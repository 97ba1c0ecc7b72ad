// Address resolution: answering requests for the interface address, learning
// from the packets the stack is allowed to learn from, and resolving next
// hops on demand with a short retry loop and a memory of failures.
//
// A sender waits for the answer, except the receive task: the answer can
// only come through it, so its packets wait in the neighbour's entry and a
// task of their own runs the resolution.
#include "inet/arp_packet.h"
#include "inet/ethernet_header.h"
#include "inet/inet.h"
#include "platform/wait.h"

namespace inet {

void Stack::arpInput(std::span<const uint8_t> packet) {
    auto p = ARPPacket::Parse(packet);
    if (!p) return;
    bool forUs = false;
    std::deque<std::vector<uint8_t>> held;
    {
        std::lock_guard lock(mu);
        forUs = cfg.Addr && p->TargetIP == cfg.Addr->Addr;
        // Learn only about hosts already in the table or hosts talking to us,
        // so strangers cannot fill the table.
        auto it = arp.find(p->SenderIP);
        if (it != arp.end() || forUs) {
            if (it != arp.end()) {
                if (it->second.waiting) it->second.waiting->Fire();
                held.swap(it->second.held);
            }
            arp[p->SenderIP] = arpEntry{p->SenderMAC, now() + arpLifetimeNow(), nullptr, false, {}};
        }
    }
    if (p->Op == arpRequest && forUs) (void)sendARP(arpReply, p->SenderMAC, p->SenderIP);
    // A lost packet is made good the way any lost packet is.
    for (auto& frame : held) (void)transmit(p->SenderMAC, etherIPv4, std::move(frame));
}

platform::Duration Stack::arpLifetimeNow() const {
    const int64_t test = arpLifetimeNanos.load(std::memory_order_relaxed);
    return test > 0 ? platform::Duration(test) : platform::Duration(arpLifetime);
}

platform::Status Stack::sendResolved(IPAddr hop, std::vector<uint8_t> frame) {
    if (!onInputTask()) {
        const HardwareAddr next = TRY(resolve(hop));
        return transmit(next, etherIPv4, std::move(frame));
    }
    HardwareAddr next;
    bool held = false, start = false;
    {
        std::lock_guard lock(mu);
        auto it = arp.find(hop);
        if (it != arp.end() && !it->second.waiting && now() < it->second.expires) {
            if (it->second.failed) return platform::Fail(ErrUnreachable);
            next = it->second.mac;
        } else {
            if (it == arp.end() || !it->second.waiting) {
                it = arp.insert_or_assign(hop, arpEntry{{}, {}, std::make_shared<platform::Signal>(), false, {}})
                         .first;
                start = true;
            }
            auto& waiting = it->second.held;
            if (waiting.size() == arpHeldPackets) waiting.pop_front();
            waiting.push_back(std::move(frame));
            held = true;
        }
    }
    if (!held) return transmit(next, etherIPv4, std::move(frame));
    if (start) spawn([self = shared_from_this(), hop] { self->resolveHeld(hop); });
    return platform::Ok();
}

void Stack::resolveHeld(IPAddr hop) {
    auto next = resolve(hop);
    std::deque<std::vector<uint8_t>> held;
    {
        std::lock_guard lock(mu);
        // Usually the answer's input has sent them already, and a failure
        // recorded in the table has dropped them.
        auto it = arp.find(hop);
        if (it != arp.end()) held.swap(it->second.held);
    }
    if (!next) return;  // dropped: the resolution failed
    for (auto& frame : held) (void)transmit(*next, etherIPv4, std::move(frame));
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
                it = arp.insert_or_assign(a, arpEntry{{}, {}, std::make_shared<platform::Signal>(), false, {}}).first;
            answered = it->second.waiting;  // shared with every task resolving `a`
        }
        TRY(sendARP(arpRequest, HardwareAddr{}, a));
        platform::WaitAny({*answered, platform::Deadline::In(arpWait)});
    }
    std::lock_guard lock(mu);
    auto it = arp.find(a);
    if (it == arp.end() || it->second.waiting || it->second.failed) {
        arp.insert_or_assign(a, arpEntry{{}, now() + arpFailed, nullptr, true, {}});
        return platform::Fail(ErrUnreachable);
    }
    // The answer came during the last wait: use it whatever its age.
    return it->second.mac;
}

}  // namespace inet
