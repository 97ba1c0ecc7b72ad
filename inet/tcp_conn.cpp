// TCP connections: listening and accepting, active open, the application's
// operations, the end of a connection, and sending its segments.
#include "inet/tcp_conn.h"

#include <algorithm>

#include "inet/filter.h"
#include "platform/wait.h"

namespace inet {

// Carries the application's calls on connections and listeners from locked state to segments on
// the wire. An operation first takes a strong reference to the protocol, then mu_, changes the
// state, and passes the resulting segments to sendQueued, which returns with the lock released.
// Blocked calls sleep on changed_ and check the state afresh after a wake-up. Resets and failed
// opens end in terminate, which takes the connection out of the shared table and wakes the
// waiters.
const char* TCPStateName(TCPState state) {
    // Indexed by the enum's value, so the order must match TCPState: 4 gives "fin-wait-1".
    static const char* const names[] = {"closed",     "syn-sent",   "syn-received", "established", "fin-wait-1",
                                        "fin-wait-2", "close-wait", "closing",      "last-ack",    "time-wait"};
    const int i = static_cast<int>(state);
    return i >= 0 && i <= static_cast<int>(TCPState::TimeWait) ? names[i] : "?";
}

// The weak protocol_ keeps a connection from holding its stack alive. The send MSS starts at 536
// or our own MSS, whichever is smaller.
TCPConn::TCPConn(std::shared_ptr<TCP> tcp, TCPKey k) : protocol_(tcp), tcp_(tcp.get()), key_(k) {
    mss_ = std::min(ourMSS(), tcpDefMSS);
}

TCPConn::~TCPConn() = default;

// ---- listening ----

platform::Result<std::shared_ptr<TCPConn>> TCPListener::Accept() {
    for (;;) {
        if (platform::WaitAny({accept_, closed_}) == 0) {
            if (auto c = accept_.TryPop()) return std::move(*c);
            // The queue is closed only after `closed_` has fired.
            if (closed_.Fired()) return platform::Fail(ErrClosed);
            continue;  // another task took it
        }
        return platform::Fail(ErrClosed);
    }
}

platform::Status TCPListener::Close() {
    std::call_once(once_, [this] {
        std::vector<std::weak_ptr<TCPConn>> stillOpening;
        // Taken out of the table first, and under the once-flag, so that repeated calls do nothing
        // more. The connections are aborted from here, since Abort takes their mu_, which must not
        // be taken under the table's lock.
        if (auto tcp = tcp_.lock()) stillOpening = tcp->table_.RemoveListener(*this);
        closed_.Fire();
        // From now on no handshake can put a connection into the queue.
        accept_.Close();
        while (auto c = accept_.TryPop()) (*c)->Abort();
        // Connections still opening could never be accepted: the peer hears
        // so now rather than when it first sends.
        for (auto& weak : stillOpening)
            if (auto c = weak.lock()) c->Abort();
    });
    return platform::Ok();
}

// ---- the application's operations ----

bool TCPConn::wait(std::unique_lock<std::mutex>& lock, platform::MonoTime deadline) {
    if (deadline == platform::forever) {
        changed_.wait(lock);
        return true;
    }
    if (platform::MonoNow() >= deadline) return false;
    return changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

platform::Result<size_t> TCPConn::Read(std::span<uint8_t> b) {
    auto tcp = tcpRef();
    std::unique_lock lock(mu_);
    for (;;) {
        if (readClosed_) return platform::Fail(ErrClosed);
        // Buffered data comes before end of stream and error, so bytes that arrived before the
        // connection ended can still be read.
        if (!rcvBuf_.empty()) {
            // The bytes are copied after the lock is released, so that input
            // is not held up by a long copy.
            std::vector<ReceiveBuffer::Piece> taken;
            const size_t n = rcvBuf_.Take(b.size(), taken);
            sendQueued(lock, tcp ? windowUpdate() : TCPSegments{});
            ReceiveBuffer::CopyOut(taken, b.data());
            return n;
        }
        if (finRecvd_) return platform::Fail(platform::ErrEOF);
        if (err_) return platform::Fail(*err_);
        if (b.empty()) return 0;
        if (!tcp) return platform::Fail(ErrClosed);
        if (!wait(lock, readDeadline_)) return platform::Fail(ErrTimeout);
    }
}

// Wakes nobody: a read already waiting keeps its old deadline until something else wakes it.
void TCPConn::SetReadDeadline(platform::MonoTime deadline) {
    std::lock_guard lock(mu_);
    readDeadline_ = deadline;
}

WriteResult TCPConn::Write(std::span<const uint8_t> p) { return write(p, nullptr); }

WriteResult TCPConn::Write(std::vector<uint8_t>&& p) {
    if (p.size() < SendBuffer::adoptAtLeast) return write(p, nullptr);
    auto chunk = std::make_shared<const std::vector<uint8_t>>(std::move(p));
    // The span covers the whole chunk, so an offset into one is the same offset into the other, as
    // Adopt needs below.
    return write(*chunk, &chunk);
}

WriteResult TCPConn::write(std::span<const uint8_t> p, const SendBuffer::Chunk* owner) {
    auto tcp = tcpRef();
    if (!tcp) return {0, platform::Fail(ErrClosed)};
    std::unique_lock lock(mu_);
    if (!spoken_ && !p.empty()) {
        spoken_ = true;
        // Released for the check, and because Abort takes mu_ itself.
        lock.unlock();
        auto verdict = tcp->filter_.CheckFirstWords(p);
        if (!verdict) {
            Abort();
            return {0, verdict};
        }
        lock.lock();
    }
    size_t done = 0;
    while (done < p.size()) {
        // Looked at on every pass, because both waiting and sending let go of the lock and the
        // connection may have ended meanwhile.
        if (err_) return {done, platform::Fail(*err_)};
        if (finQueued_ || state_ == TCPState::Closed) return {done, platform::Fail(ErrClosed)};
        // The comparison keeps the unsigned subtraction from wrapping. Writing 300000 bytes into
        // an empty buffer takes 262144 at once; the other 37856 wait for room.
        size_t room = tcpBuffer > sndBuf_.size() ? tcpBuffer - sndBuf_.size() : 0;
        // A write begun during the handshake waits here until data may be sent.
        if (room == 0 || (state_ != TCPState::Established && state_ != TCPState::CloseWait)) {
            if (!wait(lock, writeDeadln_)) return {done, platform::Fail(ErrTimeout)};
            continue;
        }
        size_t n = std::min(p.size() - done, room);
        if (owner != nullptr) {
            sndBuf_.Adopt(*owner, done, n);
        } else {
            sndBuf_.Append(p.subspan(done, n));
        }
        done += n;
        sendQueued(lock, output());
        lock.lock();
    }
    return {done, platform::Ok()};
}

platform::Status TCPConn::CloseWrite() {
    auto tcp = tcpRef();
    std::unique_lock lock(mu_);
    sendQueued(lock, tcp ? queueFIN() : TCPSegments{});
    return platform::Ok();
}

platform::Status TCPConn::Close() {
    auto tcp = tcpRef();
    std::unique_lock lock(mu_);
    readClosed_ = true;
    TCPSegments segs;
    if (!tcp) {
        terminate(ErrClosed);
    } else if (!rcvBuf_.empty()) {
        segs = reset();  // the peer must learn that its data was not read
    } else {
        segs = queueFIN();
    }
    // Needed even when queueFIN does nothing, as after CloseWrite: a blocked reader must wake to
    // see readClosed_.
    notify();
    sendQueued(lock, std::move(segs));
    return platform::Ok();
}

void TCPConn::Abort() {
    auto tcp = tcpRef();
    std::unique_lock lock(mu_);
    sendQueued(lock, tcp ? reset() : TCPSegments{});
    if (!tcp) {
        // sendQueued has released the lock, and terminate needs it held.
        lock.lock();
        terminate(ErrReset);
    }
}

bool TCPConn::WaitDelivered(platform::MonoTime deadline) {
    std::unique_lock lock(mu_);
    auto delivered = [&] { return state_ == TCPState::FinWait2 || state_ == TCPState::TimeWait || state_ == TCPState::Closed; };
    while (!delivered()) {
        // Checked once more after a time-out, as the acknowledgement may have come just then.
        if (!wait(lock, deadline)) return delivered();
    }
    return true;
}

// ---- ending ----

TCPSegments TCPConn::reset() {
    TCPSegments out;
    // Built before terminate, which overwrites state_. In these three states the connection ends
    // without a reset being sent.
    if (state_ != TCPState::Closed && state_ != TCPState::SynSent && state_ != TCPState::TimeWait)
        out.push_back(build(sndNxt_, rcvNxt_, tcpRST | tcpACK, 0, 0));
    terminate(ErrReset);
    return out;
}

TCPSegments TCPConn::queueFIN() {
    if (finQueued_) return {};
    switch (state_) {
    case TCPState::Closed:
    case TCPState::SynSent:
        terminate(ErrClosed);
        return {};
    case TCPState::SynReceived:
    case TCPState::Established:
        state_ = TCPState::FinWait1;
        break;
    case TCPState::CloseWait:
        state_ = TCPState::LastAck;
        break;
    default:
        return {};
    }
    finQueued_ = true;
    notify();
    return output();
}

void TCPConn::terminate(const platform::Error& e) {
    // A new connection is also Closed but has no error yet, so it must still pass through here.
    if (state_ == TCPState::Closed && err_) return;
    state_ = TCPState::Closed;
    // The first error stays, and later calls report that one.
    if (!err_) err_ = e;
    stopTimers();
    ooo_.clear();
    oooFin_.reset();
    if (auto tcp = tcpRef()) {
        tcp->table_.Remove(key_, this);
        if (l_) tcp->table_.Opened(*l_, this);
    }
    l_.reset();
    notify();
}

// ---- sending ----

std::shared_ptr<TCP> TCPConn::queueAndClaim(std::unique_lock<std::mutex>& lock, TCPSegments segs) {
    if (outq_.empty()) {
        outq_ = std::move(segs);
    } else {
        for (auto& seg : segs) outq_.push_back(std::move(seg));
    }
    // The task already sending finds these segments when it next looks at outq_.
    if (sending_ || outq_.empty()) {
        lock.unlock();
        return nullptr;
    }
    auto tcp = tcpRef();
    if (!tcp) {
        outq_.clear();
        lock.unlock();
        return nullptr;
    }
    sending_ = true;
    return tcp;
}

void TCPConn::sendQueued(std::unique_lock<std::mutex>& lock, TCPSegments segs) {
    const auto tcp = queueAndClaim(lock, std::move(segs));
    if (!tcp) return;
    TCPSegments batch;
    while (!outq_.empty()) {
        // batch is empty here, so the swap leaves outq_ empty for segments queued while the lock
        // is released.
        batch.swap(outq_);
        lock.unlock();
        tcp->send(key_, batch);
        batch.clear();
        lock.lock();
    }
    // Cleared under the same hold of the lock that saw outq_ empty; otherwise a segment queued in
    // between would be left with no sender.
    sending_ = false;
    lock.unlock();
}

void TCPConn::sendLater(std::unique_lock<std::mutex>& lock, TCPSegments segs) {
    const auto tcp = queueAndClaim(lock, std::move(segs));
    if (!tcp) return;
    // sending_ stays set on behalf of the task below.
    lock.unlock();
    tcp->runtime_.Spawn([self = shared_from_this()] {
        std::unique_lock lock(self->mu_);
        // Given up and claimed again by sendQueued under one hold of the lock, so no other task
        // can start sending in between.
        self->sending_ = false;
        self->sendQueued(lock, {});
    });
}

}  // namespace inet
