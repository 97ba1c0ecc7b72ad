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

platform::Status TCPTable::AddListener(const std::shared_ptr<TCPListener>& l) {
    std::lock_guard lock(mu_);
    if (!listeners_.emplace(l->Port(), l).second) return platform::Fail(ErrPortInUse);
    return platform::Ok();
}

std::vector<std::weak_ptr<TCPConn>> TCPTable::RemoveListener(const TCPListener& l) {
    std::vector<std::weak_ptr<TCPConn>> opening;
    std::lock_guard lock(mu_);
    auto it = listeners_.find(l.Port());
    if (it != listeners_.end() && it->second.get() == &l) listeners_.erase(it);
    for (auto& [conn, weak] : l.opening) opening.push_back(weak);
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

std::shared_ptr<TCPConn> TCPTable::AddOpening(const std::shared_ptr<TCPListener>& l, const tcpKey& key,
                                              const MakeConn& make) {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(key.localPort);
    if (it == listeners_.end() || it->second != l) return nullptr;  // closed meanwhile
    // A full backlog drops the SYN: the peer will try again.
    if (int(l->accept.Size()) + l->pending >= tcpBacklog) return nullptr;
    auto c = make(key);
    c->l = l;
    l->pending++;
    l->opening.emplace(c.get(), c);
    conns_.emplace(key, c);
    return c;
}

void TCPTable::Opened(TCPListener& l, const TCPConn* c) {
    std::lock_guard lock(mu_);
    l.pending--;
    l.opening.erase(c);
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
