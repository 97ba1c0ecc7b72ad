#include "inet/tcp_table.h"

#include "inet/inet.h"
#include "inet/tcp.h"

namespace inet {

TCPTable::Match TCPTable::Lookup(const tcpKey& key) const {
    Match m;
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) m.conn = it->second;
    if (auto it = listeners_.find(key.localPort); it != listeners_.end()) m.listener = it->second;
    return m;
}

bool TCPTable::Has(const tcpKey& key) const {
    std::lock_guard lock(mu_);
    return conns_.contains(key);
}

platform::Result<std::shared_ptr<TCPListener>> TCPTable::AddListener(uint16_t port, const MakeListener& make) {
    std::lock_guard lock(mu_);
    if (port == 0) {
        // The search goes round the ephemeral range at most once.
        for (int i = 0; i <= lastEphemeral - firstEphemeral; i++) {
            uint16_t candidate = nextPort_;
            nextPort_ = candidate == lastEphemeral ? firstEphemeral : uint16_t(candidate + 1);
            if (!listeners_.contains(candidate)) {
                port = candidate;
                break;
            }
        }
        if (port == 0) return platform::Fail(ErrPortInUse);
    } else if (listeners_.contains(port)) {
        return platform::Fail(ErrPortInUse);
    }
    auto l = make(port);
    listeners_.emplace(port, l);
    return l;
}

std::vector<std::weak_ptr<TCPConn>> TCPTable::RemoveListener(const TCPListener& l) {
    std::vector<std::weak_ptr<TCPConn>> opening;
    std::lock_guard lock(mu_);
    auto it = listeners_.find(l.Port());
    if (it != listeners_.end() && it->second.get() == &l) listeners_.erase(it);
    for (auto& [conn, weak] : l.openingOrder) opening.push_back(weak);
    return opening;
}

std::shared_ptr<TCPConn> TCPTable::AddDialled(IPAddr local, IPAddr dst, uint16_t port, const MakeConn& make) {
    std::lock_guard lock(mu_);
    for (int i = 0; i <= lastEphemeral - firstEphemeral; i++) {
        uint16_t p = nextPort_;
        nextPort_ = p == lastEphemeral ? firstEphemeral : uint16_t(p + 1);
        tcpKey k{local, p, dst, port};
        if (conns_.contains(k) || listeners_.contains(p)) continue;
        auto c = make(k);
        conns_.emplace(k, c);
        return c;
    }
    return nullptr;
}

TCPTable::Opening TCPTable::AddOpening(const std::shared_ptr<TCPListener>& l, const tcpKey& key,
                                       const MakeConn& make) {
    Opening made;
    std::lock_guard lock(mu_);
    auto it = listeners_.find(key.localPort);
    if (it == listeners_.end() || it->second != l) return made;  // closed meanwhile
    if (int(l->accept.Size()) + l->pending >= tcpBacklog) {
        // A full accept queue drops the SYN: the peer will try again.
        if (l->pending == 0) return made;
        // Otherwise the oldest half-open connection gives way. A flood of
        // SYNs from addresses that never answer cannot keep a real client
        // out: its handshake only has to end before the backlog's worth of
        // newer SYNs arrives, while each dropped SYN would cost it seconds.
        made.evicted = forgetOldestOpening(*l);
    }
    auto c = make(key);
    c->l = l;
    l->pending++;
    l->openingOrder.emplace_back(c.get(), c);
    l->opening.emplace(c.get(), std::prev(l->openingOrder.end()));
    conns_.emplace(key, c);
    made.conn = std::move(c);
    return made;
}

std::shared_ptr<TCPConn> TCPTable::forgetOldestOpening(TCPListener& l) {
    auto [raw, weak] = l.openingOrder.front();
    l.opening.erase(raw);
    l.openingOrder.pop_front();
    l.pending--;
    auto c = weak.lock();
    if (!c) return nullptr;  // it was ending anyway
    auto it = conns_.find(c->key);
    if (it != conns_.end() && it->second == c) conns_.erase(it);
    return c;
}

bool TCPTable::Opened(TCPListener& l, const TCPConn* c) {
    std::lock_guard lock(mu_);
    auto it = l.opening.find(c);
    if (it == l.opening.end()) return false;
    l.openingOrder.erase(it->second);
    l.opening.erase(it);
    l.pending--;
    return true;
}

void TCPTable::Remove(const tcpKey& key, const TCPConn* c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second.get() == c) conns_.erase(it);
}

std::vector<std::shared_ptr<TCPConn>> TCPTable::Conns() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<TCPConn>> all;
    for (auto& [key, c] : conns_) all.push_back(c);
    return all;
}

size_t TCPTable::Size() const {
    std::lock_guard lock(mu_);
    return conns_.size();
}

size_t TCPTable::ListenerCount() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
}

int TCPTable::Pending(const TCPListener& l) const {
    std::lock_guard lock(mu_);
    return l.pending;
}

void TCPTable::SetNextPort(uint16_t p) {
    std::lock_guard lock(mu_);
    nextPort_ = p;
}

void TCPTable::Occupy(uint16_t first, uint16_t last, const std::shared_ptr<TCPListener>& l) {
    std::lock_guard lock(mu_);
    for (uint32_t p = first; p <= last; p++) listeners_.emplace(uint16_t(p), l);
}

void TCPTable::Free(uint16_t first, uint16_t last) {
    std::lock_guard lock(mu_);
    for (uint32_t p = first; p <= last; p++) listeners_.erase(uint16_t(p));
}

}  // namespace inet
