/*
 * Keeps connections by key and listeners by port under one mutex, and hands out ephemeral ports
 * from one cursor shared by listening and dialling. A connection made by AddOpening counts against
 * its listener until Opened is called, while AddCookie enters one that was never counted. Each
 * method takes the mutex, and the make callbacks run inside it, so they must not call back into
 * the table: std::mutex is not recursive.
 */
#include "inet/tcp_table.h"

#include "inet/inet.h"
#include "inet/tcp_conn.h"

namespace inet {

TCPTable::Match TCPTable::Lookup(const TCPKey& key) const {
    Match m;
    std::lock_guard lock(mu_);
    // A connection goes before the listener of its port, so segments of an open connection do not
    // reach the listener.
    if (auto it = conns_.find(key); it != conns_.end()) {
        m.Conn = it->second;
        return m;
    }
    if (auto it = listeners_.find(key.LocalPort); it != listeners_.end()) m.Listener = it->second;
    return m;
}

bool TCPTable::Has(const TCPKey& key) const {
    std::lock_guard lock(mu_);
    return conns_.contains(key);
}

platform::Result<std::shared_ptr<TCPListener>> TCPTable::AddListener(uint16_t port, const MakeListener& make) {
    std::lock_guard lock(mu_);
    if (port == 0) {
        // The search goes round the ephemeral range at most once.
        for (int i = 0; i <= lastEphemeral - firstEphemeral; i++) {
            // The cursor moves on even when the candidate is taken, and goes from 65535 back to
            // 49152.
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
    // The port may hold another listener by now, so the pointer is compared before erasing.
    if (it != listeners_.end() && it->second.get() == &l) listeners_.erase(it);
    // The list is copied under the lock, so the caller can end these connections after the lock is
    // released.
    for (auto& [conn, weak] : l.opening_) opening.push_back(weak);
    return opening;
}

std::shared_ptr<TCPConn> TCPTable::AddDialled(IPAddr local, IPAddr dst, uint16_t port, const MakeConn& make) {
    std::lock_guard lock(mu_);
    for (int i = 0; i <= lastEphemeral - firstEphemeral; i++) {
        uint16_t p = nextPort_;
        nextPort_ = p == lastEphemeral ? firstEphemeral : uint16_t(p + 1);
        TCPKey k{local, p, dst, port};
        // A port with a listener is skipped even when the full key is free.
        if (conns_.contains(k) || listeners_.contains(p)) continue;
        auto c = make(k);
        conns_.emplace(k, c);
        return c;
    }
    return nullptr;
}

TCPTable::Opening TCPTable::AddOpening(const std::shared_ptr<TCPListener>& l, const TCPKey& key,
                                       const MakeConn& make) {
    Opening made;
    std::lock_guard lock(mu_);
    auto it = listeners_.find(key.LocalPort);
    if (it == listeners_.end() || it->second != l) return made;  // closed meanwhile
    // Queued and half-open connections share one backlog: 1 queued and 127 pending fill a backlog
    // of 128, and the room left in the queue then allows a cookie.
    if (int(l->accept_.Size()) + l->pending_ >= tcpBacklog) {
        // Half-open connections fill the backlog, perhaps from addresses
        // that never answer: a cookie answers the SYN without a record.
        // A full accept queue drops it: the peer will try again.
        made.Cookie = int(l->accept_.Size()) < tcpBacklog;
        return made;
    }
    auto c = make(key);
    c->l_ = l;
    // pending_ and opening_ change together here and in Opened.
    l->pending_++;
    l->opening_.emplace(c.get(), c);
    conns_.emplace(key, c);
    made.Conn = std::move(c);
    return made;
}

std::shared_ptr<TCPConn> TCPTable::AddCookie(const std::shared_ptr<TCPListener>& l, const TCPKey& key,
                                             const MakeConn& make) {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(key.LocalPort);
    if (it == listeners_.end() || it->second != l) return nullptr;
    // A repeated acknowledgement finds its key taken and makes no second connection.
    if (int(l->accept_.Size()) >= tcpBacklog || conns_.contains(key)) return nullptr;
    auto c = make(key);
    conns_.emplace(key, c);
    return c;
}

// To be called once for each connection AddOpening made, since the count goes down whether or not
// c is still listed.
void TCPTable::Opened(TCPListener& l, const TCPConn* c) {
    std::lock_guard lock(mu_);
    l.pending_--;
    l.opening_.erase(c);
}

void TCPTable::Remove(const TCPKey& key, const TCPConn* c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    // The key may belong to a newer connection, which must stay.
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
    return l.pending_;
}

void TCPTable::SetNextPort(uint16_t p) {
    std::lock_guard lock(mu_);
    nextPort_ = p;
}

void TCPTable::Occupy(uint16_t first, uint16_t last, const std::shared_ptr<TCPListener>& l) {
    std::lock_guard lock(mu_);
    // The counter is wider than a port: a uint16_t would wrap from 65535 to 0 and the loop would
    // not end. A port that already has a listener keeps it.
    for (uint32_t p = first; p <= last; p++) listeners_.emplace(uint16_t(p), l);
}

void TCPTable::Free(uint16_t first, uint16_t last) {
    std::lock_guard lock(mu_);
    for (uint32_t p = first; p <= last; p++) listeners_.erase(uint16_t(p));
}

}  // namespace inet
