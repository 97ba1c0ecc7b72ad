// TCP connections: listening and accepting, active open, the application's
// operations, the end of a connection, and sending its segments.
#include "inet/tcp.h"

#include <algorithm>

#include "inet/checksum.h"
#include "inet/ip4_header.h"
#include "inet/wire.h"
#include "platform/random.h"
#include "platform/wait.h"

namespace inet {

const char* tcpStateName(int state) {
    static const char* const names[] = {"closed",     "syn-sent",   "syn-received", "established", "fin-wait-1",
                                        "fin-wait-2", "close-wait", "closing",      "last-ack",    "time-wait"};
    return state >= 0 && state <= tcpTimeWaitState ? names[state] : "?";
}

TCPConn::TCPConn(std::shared_ptr<Stack> st, tcpKey k) : s(st), stack(st.get()), key(k) {
    mss = std::min(ourMSS(), tcpDefMSS);
}

TCPConn::~TCPConn() = default;

// ---- listening ----

platform::Result<std::shared_ptr<TCPListener>> Stack::ListenTCP(uint16_t port) {
    return tcpTable_.AddListener(
        port, [this](uint16_t p) { return std::shared_ptr<TCPListener>(new TCPListener(weak_from_this(), p)); });
}

platform::Result<std::shared_ptr<TCPConn>> TCPListener::Accept() {
    for (;;) {
        if (platform::WaitAny({accept, closed}) == 0) {
            if (auto c = accept.TryPop()) return std::move(*c);
            // The queue is closed only after `closed` has fired.
            if (closed.Fired()) return platform::Fail(ErrClosed);
            continue;  // another task took it
        }
        return platform::Fail(ErrClosed);
    }
}

platform::Status TCPListener::Close() {
    std::call_once(once, [this] {
        std::vector<std::weak_ptr<TCPConn>> stillOpening;
        if (auto st = s.lock()) stillOpening = st->tcpTable_.RemoveListener(*this);
        closed.Fire();
        // From now on no handshake can put a connection into the queue.
        accept.Close();
        while (auto c = accept.TryPop()) (*c)->Abort();
        // Connections still opening could never be accepted: the peer hears
        // so now rather than when it first sends.
        for (auto& weak : stillOpening)
            if (auto c = weak.lock()) c->Abort();
    });
    return platform::Ok();
}

// ---- active open ----

platform::Result<std::shared_ptr<TCPConn>> Stack::DialTCP(IPAddr dst, uint16_t port, platform::Duration timeout) {
    const platform::MonoTime deadline =
        timeout > platform::Duration::zero() ? platform::After(timeout) : platform::Forever;
    IPAddr local;
    {
        std::lock_guard lock(mu);
        if (!cfg.Addr) return platform::Fail(ErrNoAddress);
        local = cfg.Addr->Addr;
    }
    if (!filter_.Allowed(dirOut, flow{protoTCP, dst, 0, port})) return platform::Fail(ErrBlocked);
    auto self = shared_from_this();
    std::shared_ptr<TCPConn> c = tcpTable_.AddDialled(
        local, dst, port, [&](const tcpKey& k) { return std::shared_ptr<TCPConn>(new TCPConn(self, k)); });
    if (!c) return platform::Fail(ErrPortInUse);

    std::unique_lock lock(c->mu);
    c->iss = platform::RandomU32();
    c->sndUna = c->iss;
    c->sndNxt = c->sndMax = c->iss + 1;
    c->recover = c->iss;
    c->state = tcpSynSent;
    tcpSegments syn;
    syn.push_back(c->synSegment());
    c->armRTO();
    c->sendQueued(lock, std::move(syn));

    lock.lock();
    bool late = false;  // the dial's time is up
    for (;;) {
        if (late && (c->state == tcpSynSent || c->state == tcpSynReceived)) {
            // An unfinished handshake ends here, whichever side spoke last.
            tcpSegments rst;
            if (c->state == tcpSynReceived) rst.push_back(c->build(c->sndNxt, c->rcvNxt, tcpRST | tcpACK, 0, 0));
            c->terminate(ErrTimeout);
            c->sendQueued(lock, std::move(rst));
            lock.lock();
        }
        switch (c->state) {
        case tcpClosed:
            return platform::Fail(*c->err);
        case tcpEstablished:
        case tcpCloseWait:
            return c;
        default:
            break;
        }
        if (!c->wait(lock, late ? platform::Forever : deadline)) late = true;
    }
}

// ---- the application's operations ----

bool TCPConn::wait(std::unique_lock<std::mutex>& lock, platform::MonoTime deadline) {
    if (deadline == platform::Forever) {
        changed.wait(lock);
        return true;
    }
    if (platform::MonoNow() >= deadline) return false;
    return changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

platform::Result<size_t> TCPConn::Read(std::span<uint8_t> b) {
    auto st = stackRef();
    std::unique_lock lock(mu);
    for (;;) {
        if (readClosed) return platform::Fail(ErrClosed);
        if (!rcvBuf.empty()) {
            // The bytes are copied after the lock is released, so that input
            // is not held up by a long copy.
            std::vector<receiveBuffer::piece> taken;
            const size_t n = rcvBuf.take(b.size(), taken);
            sendQueued(lock, st ? windowUpdate() : tcpSegments{});
            receiveBuffer::copyOut(taken, b.data());
            return n;
        }
        if (finRecvd) return platform::Fail(platform::ErrEOF);
        if (err) return platform::Fail(*err);
        if (b.empty()) return 0;
        if (!st) return platform::Fail(ErrClosed);
        if (!wait(lock, readDeadline)) return platform::Fail(ErrTimeout);
    }
}

void TCPConn::SetReadDeadline(platform::MonoTime deadline) {
    std::lock_guard lock(mu);
    readDeadline = deadline;
}

WriteResult TCPConn::Write(std::span<const uint8_t> p) { return write(p, nullptr); }

WriteResult TCPConn::Write(std::vector<uint8_t>&& p) {
    if (p.size() < sendBuffer::adoptAtLeast) return write(p, nullptr);
    auto chunk = std::make_shared<const std::vector<uint8_t>>(std::move(p));
    return write(*chunk, &chunk);
}

WriteResult TCPConn::write(std::span<const uint8_t> p, const sendBuffer::Chunk* owner) {
    auto st = stackRef();
    if (!st) return {0, platform::Fail(ErrClosed)};
    std::unique_lock lock(mu);
    if (!spoken && !p.empty()) {
        spoken = true;
        lock.unlock();
        auto verdict = st->CheckFirstWords(p);
        if (!verdict) {
            Abort();
            return {0, verdict};
        }
        lock.lock();
    }
    size_t done = 0;
    while (done < p.size()) {
        if (err) return {done, platform::Fail(*err)};
        if (finQueued || state == tcpClosed) return {done, platform::Fail(ErrClosed)};
        size_t room = tcpBuffer > sndBuf.size() ? tcpBuffer - sndBuf.size() : 0;
        if (room == 0 || (state != tcpEstablished && state != tcpCloseWait)) {
            if (!wait(lock, writeDeadln)) return {done, platform::Fail(ErrTimeout)};
            continue;
        }
        size_t n = std::min(p.size() - done, room);
        if (owner != nullptr) {
            sndBuf.adopt(*owner, done, n);
        } else {
            sndBuf.append(p.subspan(done, n));
        }
        done += n;
        sendQueued(lock, output());
        lock.lock();
    }
    return {done, platform::Ok()};
}

platform::Status TCPConn::CloseWrite() {
    auto st = stackRef();
    std::unique_lock lock(mu);
    sendQueued(lock, st ? queueFIN() : tcpSegments{});
    return platform::Ok();
}

platform::Status TCPConn::Close() {
    auto st = stackRef();
    std::unique_lock lock(mu);
    readClosed = true;
    tcpSegments segs;
    if (!st) {
        terminate(ErrClosed);
    } else if (!rcvBuf.empty()) {
        segs = reset();  // the peer must learn that its data was not read
    } else {
        segs = queueFIN();
    }
    notify();
    sendQueued(lock, std::move(segs));
    return platform::Ok();
}

void TCPConn::Abort() {
    auto st = stackRef();
    std::unique_lock lock(mu);
    sendQueued(lock, st ? reset() : tcpSegments{});
    if (!st) {
        lock.lock();
        terminate(ErrReset);
    }
}

bool TCPConn::WaitDelivered(platform::MonoTime deadline) {
    std::unique_lock lock(mu);
    auto delivered = [&] { return state == tcpFinWait2 || state == tcpTimeWaitState || state == tcpClosed; };
    while (!delivered()) {
        if (!wait(lock, deadline)) return delivered();
    }
    return true;
}

// ---- ending ----

tcpSegments TCPConn::reset() {
    tcpSegments out;
    if (state != tcpClosed && state != tcpSynSent && state != tcpTimeWaitState)
        out.push_back(build(sndNxt, rcvNxt, tcpRST | tcpACK, 0, 0));
    terminate(ErrReset);
    return out;
}

tcpSegments TCPConn::queueFIN() {
    if (finQueued) return {};
    switch (state) {
    case tcpClosed:
    case tcpSynSent:
        terminate(ErrClosed);
        return {};
    case tcpSynReceived:
    case tcpEstablished:
        state = tcpFinWait1;
        break;
    case tcpCloseWait:
        state = tcpLastAck;
        break;
    default:
        return {};
    }
    finQueued = true;
    notify();
    return output();
}

void TCPConn::terminate(const platform::Error& e) {
    if (state == tcpClosed && err) return;
    state = tcpClosed;
    if (!err) err = e;
    stopTimers();
    ooo.clear();
    oooFin.reset();
    if (auto st = stackRef()) {
        st->tcpTable_.Remove(key, this);
        if (l) st->tcpTable_.Opened(*l, this);
    }
    l.reset();
    notify();
}

// ---- sending ----

void TCPConn::sendQueued(std::unique_lock<std::mutex>& lock, tcpSegments segs) {
    if (outq.empty()) {
        outq = std::move(segs);
    } else {
        for (auto& seg : segs) outq.push_back(std::move(seg));
    }
    if (sending || outq.empty()) {
        lock.unlock();
        return;
    }
    auto st = stackRef();
    if (!st) {
        outq.clear();
        lock.unlock();
        return;
    }
    sending = true;
    tcpSegments batch;
    while (!outq.empty()) {
        batch.swap(outq);
        lock.unlock();
        st->sendTCP(key, batch);
        batch.clear();
        lock.lock();
    }
    sending = false;
    lock.unlock();
}

void TCPConn::sendLater(std::unique_lock<std::mutex>& lock, tcpSegments segs) {
    for (auto& seg : segs) outq.push_back(std::move(seg));
    if (sending || outq.empty()) {
        lock.unlock();
        return;
    }
    auto st = stackRef();
    if (!st) {
        outq.clear();
        lock.unlock();
        return;
    }
    sending = true;  // on behalf of the task below
    lock.unlock();
    st->spawn([self = shared_from_this()] {
        std::unique_lock lock(self->mu);
        self->sending = false;
        self->sendQueued(lock, {});
    });
}

void Stack::sendTCP(const tcpKey& key, std::span<std::vector<uint8_t>> segments) {
    for (auto& frame : segments) {
        auto seg = std::span(frame).subspan(tcpFrameRoom);
        put16(seg.data() + 16, checksum(seg, pseudoSum(key.localAddr, key.remoteAddr, protoTCP, uint32_t(seg.size()))));
        // A lost segment is made good by retransmission.
        (void)sendIPFrame(std::nullopt, key.remoteAddr, protoTCP, std::move(frame));
    }
}

}  // namespace inet
