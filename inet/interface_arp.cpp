// Address resolution: answering requests for the interface address, learning
// from the packets the stack is allowed to learn from, and resolving next
// hops on demand with a short retry loop and a memory of failures.
//
// A sender waits for the answer, except the receive task: the answer can
// only come through it, so its packets wait in the neighbour's entry and a
// task of their own runs the resolution.
#include "inet/arp_packet.h"
#include "inet/errors.h"
#include "inet/ethernet_header.h"
#include "inet/interface.h"
#include "platform/wait.h"

namespace inet {

void Interface::arpInput(std::span<const uint8_t> packet) {
    auto p = ARPPacket::Parse(packet);
    if (!p) return;
    bool forUs = false;
    std::deque<std::vector<uint8_t>> held;
    {
        std::lock_guard lock(mu_);
        forUs = cfg_.Addr && p->TargetIP == cfg_.Addr->Addr;
        // Learn only about hosts already in the table or hosts talking to us,
        // so strangers cannot fill the table; those that ask for us can
        // only push out the neighbours used least recently.
        ARPEntry* known = arp_.Find(p->SenderIP, runtime_.now());
        if (known || forUs) {
            if (known) {
                if (known->Waiting) known->Waiting->Fire();
                held.swap(known->Held);
            }
            arp_.Put(p->SenderIP, ARPEntry{p->SenderMAC, runtime_.now() + arpLifetimeNow(), nullptr, false, false, {}});
        }
    }
    if (p->Op == arpRequest && forUs) (void)sendARP(arpReply, p->SenderMAC, p->SenderIP);
    // A lost packet is made good the way any lost packet is.
    for (auto& frame : held) (void)transmit(p->SenderMAC, etherIPv4, std::move(frame));
}

platform::Duration Interface::arpLifetimeNow() const {
    const int64_t test = arpLifetimeNanos_.load(std::memory_order_relaxed);
    return test > 0 ? platform::Duration(test) : platform::Duration(arpLifetime);
}

platform::Status Interface::sendResolved(IPAddr hop, std::vector<uint8_t> frame) {
    if (!onInputTask()) {
        const HardwareAddr next = TRY(resolve(hop));
        return transmit(next, etherIPv4, std::move(frame));
    }
    HardwareAddr next;
    bool held = false, start = false;
    {
        std::lock_guard lock(mu_);
        ARPEntry* e = arp_.Find(hop, runtime_.now());
        if (e && !e->Waiting) {
            if (e->Failed) return platform::Fail(ErrUnreachable);
            next = e->mac;
        } else {
            if (!e) {
                if (inputResolutions_ >= arpInputResolutions) {
                    inputDropped_.fetch_add(1, std::memory_order_relaxed);
                    return platform::Fail(ErrUnreachable);
                }
                inputResolutions_++;
                e = &arp_.Put(hop, ARPEntry{{}, {}, std::make_shared<platform::Signal>(), false, false, {}});
                start = true;
            }
            auto& waiting = e->Held;
            if (waiting.size() == arpHeldPackets) waiting.pop_front();
            waiting.push_back(std::move(frame));
            held = true;
        }
    }
    if (!held) return transmit(next, etherIPv4, std::move(frame));
    if (start) {
        // The task holds the stack while it runs; gone, the frames go too.
        if (auto self = runtime_.Life.Hold(this)) runtime_.Spawn([self, hop] { self->resolveHeld(hop); });
    }
    return platform::Ok();
}

void Interface::resolveHeld(IPAddr hop) {
    struct Release {
        Interface& s;
        ~Release() {
            std::lock_guard lock(s.mu_);
            s.inputResolutions_--;
        }
    } release{*this};
    auto next = resolve(hop, arpInputTries);
    std::deque<std::vector<uint8_t>> held;
    {
        std::lock_guard lock(mu_);
        // Usually the answer's input has sent them already, and a failure
        // recorded in the table has dropped them.
        if (ARPEntry* e = arp_.Find(hop, runtime_.now())) {
            held.swap(e->Held);
            if (!next && e->Failed) {
                e->ForInput = true;
                e->Expires = runtime_.now() + arpInputFailed;
            }
        }
    }
    if (!next) return;  // dropped: the resolution failed
    for (auto& frame : held) (void)transmit(*next, etherIPv4, std::move(frame));
}

platform::Status Interface::sendARP(uint16_t op, const HardwareAddr& targetMAC, IPAddr targetIP) {
    IPAddr self;  // 0.0.0.0 when the address went away meanwhile: a probe
    {
        std::lock_guard lock(mu_);
        if (cfg_.Addr) self = cfg_.Addr->Addr;
    }
    ARPPacket p{op, mac_, self, op == arpRequest ? HardwareAddr{} : targetMAC, targetIP};
    std::vector<uint8_t> frame(EthernetHeader::Size + ARPPacket::Size);
    p.Put(std::span(frame).subspan<EthernetHeader::Size, ARPPacket::Size>());
    return transmit(op == arpRequest ? Broadcast : targetMAC, etherARP, std::move(frame));
}

platform::Result<HardwareAddr> Interface::resolve(IPAddr a, int tries) {
    for (int i = 0; i < tries; i++) {
        std::shared_ptr<platform::Signal> answered;
        {
            std::lock_guard lock(mu_);
            ARPEntry* e = arp_.Find(a, runtime_.now());
            // A failure of input's resolution refuses input alone.
            if (e && e->Failed && e->ForInput) e = nullptr;
            if (e && !e->Waiting) {
                if (e->Failed) return platform::Fail(ErrUnreachable);
                return e->mac;
            }
            if (!e) e = &arp_.Put(a, ARPEntry{{}, {}, std::make_shared<platform::Signal>(), false, false, {}});
            answered = e->Waiting;  // shared with every task resolving `a`
        }
        TRY(sendARP(arpRequest, HardwareAddr{}, a));
        platform::WaitAny({*answered, platform::Deadline::In(arpWait)});
    }
    std::lock_guard lock(mu_);
    const ARPEntry* e = arp_.Peek(a);
    if (!e || e->Waiting || e->Failed) {
        arp_.Put(a, ARPEntry{{}, runtime_.now() + arpFailed, nullptr, true, false, {}});
        return platform::Fail(ErrUnreachable);
    }
    // The answer came during the last wait: use it whatever its age.
    return e->mac;
}

}  // namespace inet
