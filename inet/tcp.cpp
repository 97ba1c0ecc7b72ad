// TCP's side of the stack: the tables, opening connections both ways,
// demultiplexing received segments, refusing those of no connection, and
// sending what connections build.
#include "inet/tcp.h"

#include <algorithm>

#include "inet/checksum.h"
#include "inet/errors.h"
#include "inet/filter.h"
#include "inet/interface.h"
#include "inet/ip4_header.h"
#include "inet/records/wire.h"
#include "inet/tcp_conn.h"
#include "platform/random.h"

namespace inet {

std::shared_ptr<TCPConn> TCP::newConn(const TCPKey& key) {
    return std::shared_ptr<TCPConn>(new TCPConn(runtime_.Life.Hold(this), key));
}

void TCP::setTimers(double scale, std::optional<platform::Duration> timeWait) {
    timerScale_ = scale;
    timeWaitNanos_ = timeWait ? timeWait->count() : 0;
}

platform::Duration TCP::timerDuration(platform::Duration d) const {
    const double scale = timerScale_.load(std::memory_order_relaxed);
    if (scale == 1) return d;
    return std::chrono::duration_cast<platform::Duration>(d * scale);
}

platform::Duration TCP::timeWait() const {
    const int64_t shortened = timeWaitNanos_.load(std::memory_order_relaxed);
    return shortened > 0 ? platform::Duration(shortened) : timerDuration(tcpTimeWait);
}

// ---- opening ----

platform::Result<std::shared_ptr<TCPListener>> TCP::Listen(uint16_t port) {
    const std::weak_ptr<TCP> self = runtime_.Life.Hold(this);
    return table_.AddListener(port, [&](uint16_t p) { return std::shared_ptr<TCPListener>(new TCPListener(self, p)); });
}

platform::Result<std::shared_ptr<TCPConn>> TCP::Dial(IPAddr dst, uint16_t port, platform::Duration timeout) {
    const platform::MonoTime deadline =
        timeout > platform::Duration::zero() ? platform::After(timeout) : platform::forever;
    TRY(CheckDestination(dst));
    const std::optional<IPAddr> local = iface_.Address();
    if (!local) return platform::Fail(ErrNoAddress);
    if (!filter_.Allowed(dirOut, Flow{protoTCP, dst, 0, port})) return platform::Fail(ErrBlocked);
    std::shared_ptr<TCPConn> c = table_.AddDialled(*local, dst, port, [&](const TCPKey& k) { return newConn(k); });
    if (!c) return platform::Fail(ErrPortInUse);

    std::unique_lock lock(c->mu_);
    c->iss_ = platform::RandomU32();
    c->sndUna_ = c->iss_;
    c->sndNxt_ = c->sndMax_ = c->iss_ + 1;
    c->recover_ = c->iss_;
    c->state_ = TCPState::SynSent;
    TCPSegments syn;
    syn.push_back(c->synSegment());
    c->armRTO();
    c->sendQueued(lock, std::move(syn));

    lock.lock();
    bool late = false;  // the dial's time is up
    for (;;) {
        if (late && (c->state_ == TCPState::SynSent || c->state_ == TCPState::SynReceived)) {
            // An unfinished handshake ends here, whichever side spoke last.
            TCPSegments rst;
            if (c->state_ == TCPState::SynReceived) rst.push_back(c->build(c->sndNxt_, c->rcvNxt_, tcpRST | tcpACK, 0, 0));
            c->terminate(ErrTimeout);
            c->sendQueued(lock, std::move(rst));
            lock.lock();
        }
        switch (c->state_) {
        case TCPState::Closed:
            return platform::Fail(*c->err_);
        case TCPState::Established:
        case TCPState::CloseWait:
            return c;
        default:
            break;
        }
        if (!c->wait(lock, late ? platform::forever : deadline)) late = true;
    }
}

// ---- input ----

void TCP::Input(IPAddr src, IPAddr dst, const SharedBytes& message) {
    auto parsed = ParseSegment(message, src, dst);
    if (!parsed) return;
    const auto& [h, seg] = *parsed;
    // Port 0 names no endpoint: nothing is sent from it or to it, not even
    // a reset.
    if (h.SrcPort == 0 || h.DstPort == 0) return;
    const TCPKey key{dst, h.DstPort, src, h.SrcPort};
    auto [conn, listener] = table_.Lookup(key);
    if (conn) {
        std::unique_lock lock(conn->mu_);
        auto out = conn->input(seg);
        const bool wake = conn->takeWake();
        conn->sendQueued(lock, std::move(out));
        conn->wakeWaiters(wake);
        return;
    }
    if (listener && (seg.flags & (tcpSYN | tcpRST | tcpACK)) == tcpSYN) {
        synReceived(listener, key, seg);
        return;
    }
    if (listener && (seg.flags & (tcpSYN | tcpRST | tcpACK)) == tcpACK && cookieAck(listener, key, seg)) return;
    refuse(key, seg);
}

void TCP::refuse(const TCPKey& key, const Segment& seg) {
    if (seg.Has(tcpRST)) return;  // never a reset for a reset
    TCPHeader h;
    h.SrcPort = key.LocalPort;
    h.DstPort = key.RemotePort;
    if (seg.Has(tcpACK)) {
        h.Seq = seg.ack;
        h.Flags = tcpRST;
    } else {
        h.Ack = seg.seq + seg.Len();
        h.Flags = tcpRST | tcpACK;
    }
    std::vector<uint8_t> frame(ipFrameRoom + tcpHeader);
    h.Put(std::span(frame).subspan(ipFrameRoom));
    std::vector<uint8_t> one[] = {std::move(frame)};
    send(key, one);
}

void TCP::synReceived(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const Segment& seg) {
    auto [c, cookie] = table_.AddOpening(l, key, [&](const TCPKey& k) { return newConn(k); });
    if (!c) {
        if (cookie) sendSynCookie(key, seg);
        return;  // otherwise the listener closed, or its accept queue is full
    }
    std::unique_lock lock(c->mu_);
    c->irs_ = seg.seq;
    c->rcvNxt_ = c->irs_ + 1;
    c->advertised_ = c->rcvNxt_;
    c->iss_ = platform::RandomU32();
    c->sndUna_ = c->iss_;
    c->sndNxt_ = c->sndMax_ = c->iss_ + 1;
    c->recover_ = c->iss_;
    c->peerWindow(seg.wnd);
    c->peerOptions(seg);
    c->state_ = TCPState::SynReceived;
    TCPSegments out;
    out.push_back(c->synAck());  // data and FIN on the SYN are not taken
    c->armRTO();
    c->sendQueued(lock, std::move(out));
}

void TCP::sendSynCookie(const TCPKey& key, const Segment& seg) {
    const int mtuMSS = std::clamp(iface_.MTU() - 40, 1, 65535);
    const int peerMSS = seg.mss > 0 ? std::max(seg.mss, tcpMinMSS) : tcpDefMSS;
    TCPHeader h;
    h.SrcPort = key.LocalPort;
    h.DstPort = key.RemotePort;
    h.Seq = cookies_.Make(key, seg.seq, std::min(peerMSS, mtuMSS), platform::MonoNow());
    h.Ack = seg.seq + 1;
    h.Flags = tcpSYN | tcpACK;
    h.Window = tcpMaxWindowField;
    h.MSS = mtuMSS;  // no window scaling: the cookie cannot remember the peer's shift
    std::vector<uint8_t> frame(ipFrameRoom + h.PutLength());
    h.Put(std::span(frame).subspan(ipFrameRoom));
    std::vector<uint8_t> one[] = {std::move(frame)};
    send(key, one);
}

bool TCP::cookieAck(const std::shared_ptr<TCPListener>& l, const TCPKey& key, const Segment& seg) {
    const uint32_t peerISS = seg.seq - 1, iss = seg.ack - 1;
    auto mss = cookies_.Check(key, peerISS, iss, platform::MonoNow());
    if (!mss) return false;
    auto c = table_.AddCookie(l, key, [&](const TCPKey& k) { return newConn(k); });
    if (!c) return false;  // no room in the accept queue: refused
    std::unique_lock lock(c->mu_);
    // The connection as our SYN-ACK left it, had we kept a record.
    c->irs_ = peerISS;
    c->rcvNxt_ = seg.seq;
    c->advertised_ = c->rcvNxt_ + tcpMaxWindowField;
    c->iss_ = iss;
    c->sndUna_ = iss;
    c->sndNxt_ = c->sndMax_ = iss + 1;
    c->recover_ = iss;
    c->mss_ = std::min(c->ourMSS(), *mss);
    c->cwnd_ = int64_t(tcpInitWnd) * c->mss_;
    c->state_ = TCPState::SynReceived;
    TCPSegments out = c->input(seg);  // ends the handshake and takes the data
    if (c->state_ != TCPState::Closed && !l->accept_.TryPush(c)) {
        auto rst = c->reset();  // the listener closed meanwhile
        out.insert(out.end(), std::make_move_iterator(rst.begin()), std::make_move_iterator(rst.end()));
    }
    const bool wake = c->takeWake();
    c->sendQueued(lock, std::move(out));
    c->wakeWaiters(wake);
    return true;
}

// ---- output ----

void TCP::send(const TCPKey& key, std::span<std::vector<uint8_t>> segments) {
    for (auto& frame : segments) {
        auto seg = std::span(frame).subspan(ipFrameRoom);
        // The checksum field holds the sum of the segment's data (zero when
        // it has none): summing the header adds the data's in.
        const auto header = seg.first(size_t(seg[12] >> 4) * 4);
        Put16(seg.data() + 16, checksum(header, pseudoSum(key.LocalAddr, key.RemoteAddr, protoTCP, uint32_t(seg.size()))));
        // A lost segment is made good by retransmission.
        (void)iface_.SendIPFrame(std::nullopt, key.RemoteAddr, protoTCP, std::move(frame));
    }
}

}  // namespace inet
