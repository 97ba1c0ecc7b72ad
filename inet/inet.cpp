#include "inet/inet.h"

#include "inet/dhcp.h"
#include "inet/dns.h"
#include "inet/ethernet_header.h"
#include "inet/udp.h"
#include "platform/task.h"

namespace inet {

const platform::Error ErrNoAddress = platform::Error::New("inet: no address yet");
const platform::Error ErrUnreachable = platform::Error::New("inet: host unreachable");
const platform::Error ErrTimeout = platform::Error::New("inet: timed out");
const platform::Error ErrTooBig = platform::Error::New("inet: packet too big");
const platform::Error ErrRefused = platform::Error::New("inet: connection refused");
const platform::Error ErrReset = platform::Error::New("inet: connection reset");
const platform::Error ErrPortInUse = platform::Error::New("inet: port in use");
const platform::Error ErrClosed = platform::Error::New("inet: closed");
const platform::Error ErrDisabled = platform::Error::New("inet: the interface is turned off");
const platform::Error ErrBlocked = platform::Error::New("inet: blocked by the network's rules");
const platform::Error ErrNAK = platform::Error::New("inet: DHCP server refused the address");
const platform::Error ErrNoDNS = platform::Error::New("inet: no DNS server");

const std::map<std::string, uint8_t, std::less<>> protoNames = {
    {"icmp", protoICMP},
    {"tcp", protoTCP},
    {"udp", protoUDP},
};

Stack::Stack(std::shared_ptr<Device> d)
    : dev_(std::move(d)),
      mac_(dev_->MAC()),
      now_(platform::Clock::Now),
      spawn_([](std::function<void()> task) { platform::Go(std::move(task)); }),
      resolver_(std::make_unique<Resolver>(*this, filter_, now_)),
      dhcp_(std::make_unique<DHCPClient>(*this)) {}

Stack::~Stack() = default;

std::shared_ptr<Stack> Stack::New(std::shared_ptr<Device> dev) {
    return std::shared_ptr<Stack>(new Stack(std::move(dev)));
}

Config Stack::Config() const {
    std::lock_guard lock(mu_);
    return cfg_;
}

void Stack::SetConfig(inet::Config c) {
    std::lock_guard lock(mu_);
    cfg_ = std::move(c);
}

namespace {

// The stack whose Input the calling task is running, if any: a send from
// there must not wait for a frame, since only that task reads frames.
thread_local const Stack* inputOf = nullptr;

class InputScope {
public:
    explicit InputScope(const Stack* s) : outer_(inputOf) { inputOf = s; }
    ~InputScope() { inputOf = outer_; }
    InputScope(const InputScope&) = delete;
    InputScope& operator=(const InputScope&) = delete;

private:
    const Stack* const outer_;
};

}  // namespace

bool Stack::onInputTask() const { return inputOf == this; }

void Stack::Input(SharedBytes frame) {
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

platform::Status Stack::sendFrame(const HardwareAddr& dst, uint16_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame(EthernetHeader::Size + payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + EthernetHeader::Size);
    return transmit(dst, type, std::move(frame));
}

platform::Status Stack::transmit(const HardwareAddr& dst, uint16_t type, std::vector<uint8_t> frame) {
    TRY(filter_.FrameTo(dst));
    EthernetHeader{dst, mac_, type}.Put(std::span(frame).first<EthernetHeader::Size>());
    return dev_->Send(std::move(frame));
}

}  // namespace inet
