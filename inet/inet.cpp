// The stack: its parts made and wired together, and each call handed to the
// part it concerns.
#include "inet/inet.h"

#include "inet/dhcp.h"
#include "inet/dns.h"
#include "platform/task.h"

namespace inet {

// Members are initialised in the order the class declares them, whatever this list says:
// iface_.PacketFilter() is called while tcp_ is being made, so iface_ must stay declared before
// it.
Stack::Stack(std::shared_ptr<Device> d)
    : runtime_{platform::Clock::Now, [](std::function<void()> task) { platform::Go(std::move(task)); }, {}},
      // The filter's question is asked only after the stack is made.
      iface_(std::move(d), runtime_, [this](const TCPKey& key) { return tcp_.Has(key); }),
      icmp_(iface_, runtime_),
      udp_(iface_, icmp_, runtime_),
      tcp_(iface_, iface_.PacketFilter(), runtime_),
      resolver_(std::make_unique<Resolver>(iface_, udp_, tcp_, iface_.PacketFilter(), runtime_.now)),
      dhcp_(std::make_unique<DHCPClient>(iface_, udp_)) {
    // The protocols take the interface when they are made, and input needs them in turn, so this
    // second step closes the circle. Until it runs, the interface's protocol pointers are null.
    iface_.Carry(icmp_, udp_, tcp_);
}

// Defined here, where dhcp.h is included: deleting through the unique_ptr needs the complete
// DHCPClient, which the header only declares.
Stack::~Stack() = default;

std::shared_ptr<Stack> Stack::New(std::shared_ptr<Device> dev) {
    auto stack = std::shared_ptr<Stack>(new Stack(std::move(dev)));
    // Life can be given the stack only once a shared_ptr owns it, so not in the constructor.
    // Interface::sendResolved takes its hold from Life before it spawns a task.
    stack->runtime_.Life.Share(stack);
    return stack;
}

Config Stack::Config() const { return iface_.Config(); }

// The parameter is written inet::Config because inside the class's scope plain Config names the
// method.
void Stack::SetConfig(inet::Config c) { iface_.SetConfig(std::move(c)); }

platform::Result<std::chrono::nanoseconds> Stack::Ping(IPAddr dst, uint16_t id, uint16_t seq, size_t size,
                                                       std::chrono::nanoseconds timeout) {
    return icmp_.Ping(dst, id, seq, size, timeout);
}

platform::Result<std::shared_ptr<UDPConn>> Stack::ListenUDP(uint16_t port) { return udp_.Listen(port); }

platform::Result<std::shared_ptr<TCPListener>> Stack::ListenTCP(uint16_t port) { return tcp_.Listen(port); }

platform::Result<std::shared_ptr<TCPConn>> Stack::DialTCP(IPAddr dst, uint16_t port, platform::Duration timeout) {
    return tcp_.Dial(dst, port, timeout);
}

platform::Result<std::vector<IPAddr>> Stack::LookupHost(std::string_view name) { return resolver_->LookupHost(name); }

platform::Result<std::vector<uint8_t>> Stack::ForwardDNS(std::span<const uint8_t> query) {
    return resolver_->Forward(query);
}

void Stack::SetPolicy(inet::Policy p) {
    // Read before the move below, which may leave p changed.
    const bool off = p.Off;
    iface_.PacketFilter().SetPolicy(std::move(p));
    if (off) iface_.SetConfig(inet::Config{});
}

Policy Stack::Policy() const { return iface_.PacketFilter().Policy(); }

platform::Status Stack::CheckFirstWords(std::span<const uint8_t> bytes) {
    return iface_.PacketFilter().CheckFirstWords(bytes);
}

void Stack::LearnSites() {
    Filter& filter = iface_.PacketFilter();
    // A copy of the names, so the slow look-ups below run without the filter's lock.
    const Filter::Sites sites = filter.BlockedSites();
    for (const std::string& site : sites.Names) {
        auto addrs = resolver_->Lookup(site);
        if (!addrs) continue;
        // The generation taken with the names goes back with the addresses; a refusal ends the
        // whole pass, while a failed look-up skips one site.
        if (!filter.LearnSite(sites.Generation, site, *addrs)) return;
    }
}

platform::Result<Lease> Stack::DHCP(platform::Duration limit) { return dhcp_->Acquire(limit, nullptr); }

void Stack::RunDHCP(const platform::Signal& stop, std::function<void(const Lease&)> onLease) {
    dhcp_->Run(stop, onLease);
}

void Stack::SetDHCPClock(std::shared_ptr<DHCPClock> c) { dhcp_->SetClock(std::move(c)); }

void Stack::SetDNSWait(platform::Duration d) { resolver_->SetWait(d); }

}  // namespace inet
