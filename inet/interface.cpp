// The interface: its configuration, Ethernet input with the hand-over to ARP
// and IPv4, and Ethernet output through the filter's frame check.
#include "inet/interface.h"

#include "inet/ethernet_header.h"

namespace inet {

Interface::Interface(std::shared_ptr<Device> dev, const Runtime& runtime, ConnectionCheck isConnection)
    : dev_(std::move(dev)), mac_(dev_->MAC()), runtime_(runtime), filter_(runtime.now, std::move(isConnection)) {}

void Interface::Carry(ICMP& icmp, UDP& udp, TCP& tcp) {
    icmp_ = &icmp;
    udp_ = &udp;
    tcp_ = &tcp;
}

Config Interface::Config() const {
    std::lock_guard lock(mu_);
    return cfg_;
}

void Interface::SetConfig(inet::Config c) {
    std::lock_guard lock(mu_);
    cfg_ = std::move(c);
}

std::optional<IPAddr> Interface::Address() const {
    std::lock_guard lock(mu_);
    if (!cfg_.Addr) return std::nullopt;
    return cfg_.Addr->Addr;
}

namespace {

// The interface whose Input the calling task is running, if any: a send
// from there must not wait for a frame, since only that task reads frames.
thread_local const Interface* inputOf = nullptr;

class InputScope {
public:
    explicit InputScope(const Interface* i) : outer_(inputOf) { inputOf = i; }
    ~InputScope() { inputOf = outer_; }
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;

private:
    const Interface* const outer_;
};

}  // namespace

bool Interface::onInputTask() const { return inputOf == this; }

void Interface::Input(const SharedBytes& frame) {
    auto header = EthernetHeader::Parse(frame.Bytes());
    if (!header) return;
    if (header->Dst != mac_ && header->Dst != Broadcast) return;
    if (filter_.DropsFrom(header->Src)) return;
    InputScope scope(this);
    switch (header->Type) {
    case etherIPv4:
        ipInput(frame.Slice(EthernetHeader::Size, frame.size() - EthernetHeader::Size));
        break;
    case etherARP:
        arpInput(frame.Bytes().subspan(EthernetHeader::Size));
        break;
    default:
        break;  // IPv6, VLAN tags and the rest are not ours
    }
}

platform::Status Interface::sendFrame(const HardwareAddr& dst, uint16_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame(EthernetHeader::Size + payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + EthernetHeader::Size);
    return transmit(dst, type, std::move(frame));
}

platform::Status Interface::transmit(const HardwareAddr& dst, uint16_t type, std::vector<uint8_t> frame) {
    TRY(filter_.FrameTo(dst));
    EthernetHeader{dst, mac_, type}.Put(std::span(frame).first<EthernetHeader::Size>());
    return dev_->Send(std::move(frame));
}

}  // namespace inet
