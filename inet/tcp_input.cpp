// TCP input: finding a segment's connection or listener, refusing segments
// that belong to nothing, passive open, and per-connection input: the
// acceptability test, resets and SYNs, the handshake's end, acknowledgements,
// in-order and out-of-order data, the peer's FIN and time-wait.
#include <algorithm>

#include "inet/tcp.h"
#include "platform/random.h"

namespace inet {

// ---- the stack's side ----

void Stack::tcpInput(IPAddr src, IPAddr dst, const SharedBytes& message) {
    auto parsed = parseSegment(message, src, dst);
    if (!parsed) return;
    const auto& [h, seg] = *parsed;
    // Port 0 names no endpoint: nothing is sent from it or to it, not even
    // a reset.
    if (h.SrcPort == 0 || h.DstPort == 0) return;
    const tcpKey key{dst, h.DstPort, src, h.SrcPort};
    {
        std::lock_guard lock(mu);
        // Connections live on the interface address only: segments sent to
        // a broadcast address get no connection and no answer.
        if (!cfg.Addr || cfg.Addr->Addr != dst) return;
    }
    auto [conn, listener] = tcpTable_.Lookup(key);
    if (conn) {
        std::unique_lock lock(conn->mu);
        conn->sendQueued(lock, conn->input(seg));
        return;
    }
    if (listener && (seg.flags & (tcpSYN | tcpRST | tcpACK)) == tcpSYN) {
        tcpSyn(listener, key, seg);
        return;
    }
    if (listener && (seg.flags & (tcpSYN | tcpRST | tcpACK)) == tcpACK && tcpCookieAck(listener, key, seg)) return;
    tcpRefuse(key, seg);
}

void Stack::tcpRefuse(const tcpKey& key, const segment& seg) {
    if (seg.has(tcpRST)) return;  // never a reset for a reset
    TCPHeader h;
    h.SrcPort = key.localPort;
    h.DstPort = key.remotePort;
    if (seg.has(tcpACK)) {
        h.Seq = seg.ack;
        h.Flags = tcpRST;
    } else {
        h.Ack = seg.seq + seg.len();
        h.Flags = tcpRST | tcpACK;
    }
    std::vector<uint8_t> frame(tcpFrameRoom + tcpHeader);
    h.Put(std::span(frame).subspan(tcpFrameRoom));
    std::vector<uint8_t> one[] = {std::move(frame)};
    sendTCP(key, one);
}

void Stack::tcpSyn(const std::shared_ptr<TCPListener>& l, const tcpKey& key, const segment& seg) {
    auto self = shared_from_this();
    auto [c, cookie] = tcpTable_.AddOpening(
        l, key, [&](const tcpKey& k) { return std::shared_ptr<TCPConn>(new TCPConn(self, k)); });
    if (!c) {
        if (cookie) tcpSynCookie(key, seg);
        return;  // otherwise the listener closed, or its accept queue is full
    }
    std::unique_lock lock(c->mu);
    c->irs = seg.seq;
    c->rcvNxt = c->irs + 1;
    c->advertised = c->rcvNxt;
    c->iss = platform::RandomU32();
    c->sndUna = c->iss;
    c->sndNxt = c->sndMax = c->iss + 1;
    c->recover = c->iss;
    c->peerWindow(seg.wnd);
    c->peerOptions(seg);
    c->state = tcpSynReceived;
    tcpSegments out;
    out.push_back(c->synAck());  // data and FIN on the SYN are not taken
    c->armRTO();
    c->sendQueued(lock, std::move(out));
}

void Stack::tcpSynCookie(const tcpKey& key, const segment& seg) {
    const int mtuMSS = std::clamp(dev->MTU() - 40, 1, 65535);
    const int peerMSS = seg.mss > 0 ? std::max(seg.mss, tcpMinMSS) : tcpDefMSS;
    TCPHeader h;
    h.SrcPort = key.localPort;
    h.DstPort = key.remotePort;
    h.Seq = tcpCookies_.Make(key, seg.seq, std::min(peerMSS, mtuMSS), platform::MonoNow());
    h.Ack = seg.seq + 1;
    h.Flags = tcpSYN | tcpACK;
    h.Window = tcpMaxWindowField;
    h.MSS = mtuMSS;  // no window scaling: the cookie cannot remember the peer's shift
    std::vector<uint8_t> frame(tcpFrameRoom + h.PutLength());
    h.Put(std::span(frame).subspan(tcpFrameRoom));
    std::vector<uint8_t> one[] = {std::move(frame)};
    sendTCP(key, one);
}

bool Stack::tcpCookieAck(const std::shared_ptr<TCPListener>& l, const tcpKey& key, const segment& seg) {
    const uint32_t peerISS = seg.seq - 1, iss = seg.ack - 1;
    auto mss = tcpCookies_.Check(key, peerISS, iss, platform::MonoNow());
    if (!mss) return false;
    auto self = shared_from_this();
    auto c = tcpTable_.AddCookie(l, key, [&](const tcpKey& k) { return std::shared_ptr<TCPConn>(new TCPConn(self, k)); });
    if (!c) return false;  // no room in the accept queue: refused
    std::unique_lock lock(c->mu);
    // The connection as our SYN-ACK left it, had we kept a record.
    c->irs = peerISS;
    c->rcvNxt = seg.seq;
    c->advertised = c->rcvNxt + tcpMaxWindowField;
    c->iss = iss;
    c->sndUna = iss;
    c->sndNxt = c->sndMax = iss + 1;
    c->recover = iss;
    c->mss = std::min(c->ourMSS(), *mss);
    c->cwnd = int64_t(tcpInitWnd) * c->mss;
    c->state = tcpSynReceived;
    tcpSegments out = c->input(seg);  // ends the handshake and takes the data
    if (c->state != tcpClosed && !l->accept.TryPush(c)) {
        auto rst = c->reset();  // the listener closed meanwhile
        out.insert(out.end(), std::make_move_iterator(rst.begin()), std::make_move_iterator(rst.end()));
    }
    c->sendQueued(lock, std::move(out));
    return true;
}

// ---- the connection's side ----

void TCPConn::peerOptions(const segment& seg) {
    if (seg.mss > 0) mss = std::min(ourMSS(), std::max(seg.mss, tcpMinMSS));
    if (seg.wscale >= 0) {
        sndShift = uint8_t(seg.wscale);
        rcvShift = tcpShift;
    }
    cwnd = int64_t(tcpInitWnd) * mss;
}

bool TCPConn::acceptable(const segment& seg) const {
    const uint32_t n = seg.len();
    const uint32_t wnd = window();
    auto inWindow = [&](uint32_t x) { return seqGE(x, rcvNxt) && seqLT(x, rcvNxt + wnd); };
    if (wnd == 0) return n == 0 && seg.seq == rcvNxt;
    if (n == 0) return inWindow(seg.seq);
    return inWindow(seg.seq) || inWindow(seg.seq + n - 1);
}

tcpSegments TCPConn::input(const segment& seg) {
    tcpSegments out;
    // Waiters wake after every segment, unless all it did was bring data
    // whose wake is held.
    struct notifier {
        TCPConn* c;
        bool quiet = false;
        ~notifier() {
            if (!quiet) c->notify();
        }
    } atEnd{this};
    const int stateBefore = state;
    const uint32_t unaBefore = sndUna;
    heldThisInput = false;

    if (state == tcpSynSent) return synSentInput(seg);
    if (state == tcpClosed) return out;

    if (!acceptable(seg)) {
        if (seg.has(tcpRST)) return out;
        // With our window closed the peer's segments cannot be taken, but
        // the acknowledgement of one that starts where we expect it can:
        // otherwise a peer sending to a full buffer would never learn that
        // its own window opened.
        if (window() == 0 && seg.seq == rcvNxt && seg.has(tcpACK) && !seg.has(tcpSYN) &&
            state != tcpSynReceived && state != tcpTimeWaitState && ackAcceptable(seg.ack)) {
            out = ackInput(seg);
            if (state == tcpClosed) return out;
            auto sent = output();
            if (!sent.empty()) {
                out.insert(out.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
                return out;  // each of them shows the closed window
            }
        }
        out.push_back(bareACK());
        if (state == tcpTimeWaitState) enterTimeWait();
        return out;
    }

    if (seg.has(tcpRST)) {
        if (seg.seq != rcvNxt) {
            out.push_back(bareACK());  // a challenge: a real peer answers with the right RST
            return out;
        }
        terminate(state == tcpSynReceived && l ? ErrRefused : ErrReset);
        return out;
    }
    if (seg.has(tcpSYN)) {
        out.push_back(bareACK());
        return out;
    }
    if (!seg.has(tcpACK)) return out;

    if (state == tcpSynReceived) {
        if (!seqGT(seg.ack, sndUna) || seqGT(seg.ack, sndNxt)) {
            out.push_back(build(seg.ack, 0, tcpRST, 0, 0));
            return out;
        }
        sndUna = seg.ack;
        stopRTO();
        timeouts = 0;
        state = tcpEstablished;
        peerWindow(uint32_t(seg.wnd) << sndShift);
        sndWl1 = seg.seq;
        sndWl2 = seg.ack;
        if (l && !handOver()) return reset();
    }

    // Nothing of a segment is taken before its acknowledgement passes: an
    // injector must guess where our sending stands as well as an in-window
    // sequence number. A real peer that lost track answers the ACK.
    if (!ackAcceptable(seg.ack)) {
        out.push_back(bareACK());
        return out;
    }
    out = ackInput(seg);
    if (state == tcpClosed) return out;
    if ((seg.data.size() > 0 || seg.has(tcpFIN)) &&
        (state == tcpEstablished || state == tcpFinWait1 || state == tcpFinWait2)) {
        auto more = dataInput(seg);
        out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        if (state == tcpClosed) return out;
    }
    auto sent = output();
    out.insert(out.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
    atEnd.quiet = heldThisInput && state == stateBefore && sndUna == unaBefore;
    return out;
}

bool TCPConn::handOver() {
    std::shared_ptr<TCPListener> listener = std::move(l);
    if (auto st = stackRef()) st->tcpTable_.Opened(*listener, this);
    // Fails when the queue is full or the listener closed.
    return listener->accept.TryPush(shared_from_this());
}

tcpSegments TCPConn::synSentInput(const segment& seg) {
    tcpSegments out;
    if (seg.has(tcpACK) && (seqLE(seg.ack, iss) || seqGT(seg.ack, sndNxt))) {
        if (!seg.has(tcpRST)) out.push_back(build(seg.ack, 0, tcpRST, 0, 0));
        return out;
    }
    if (seg.has(tcpRST)) {
        if (seg.has(tcpACK)) terminate(ErrRefused);
        return out;
    }
    if (!seg.has(tcpSYN)) return out;
    irs = seg.seq;
    rcvNxt = irs + 1;
    advertised = rcvNxt;
    peerOptions(seg);
    if (seg.has(tcpACK)) {
        sndUna = seg.ack;
        stopRTO();
        timeouts = 0;
        state = tcpEstablished;
        peerWindow(seg.wnd);  // a segment with SYN never carries a scaled window
        sndWl1 = seg.seq;
        sndWl2 = seg.ack;
        out.push_back(bareACK());  // data on the SYN-ACK is not taken
    } else {
        state = tcpSynReceived;  // simultaneous open
        out.push_back(synAck());
    }
    return out;
}

// The acknowledgement has passed ackAcceptable.
tcpSegments TCPConn::ackInput(const segment& seg) {
    bool windowChanged = false;
    if (seqLT(sndWl1, seg.seq) || (sndWl1 == seg.seq && seqLE(sndWl2, seg.ack))) {
        const uint32_t wnd = uint32_t(seg.wnd) << sndShift;
        windowChanged = wnd != sndWnd;
        const bool opened = sndWnd == 0 && wnd > 0;
        peerWindow(wnd);
        sndWl1 = seg.seq;
        sndWl2 = seg.ack;
        if (opened) {
            persistArmed = false;
            if (persist) persist->Stop();
        }
    }
    if (seqLE(seg.ack, sndUna)) return duplicateAck(seg, windowChanged);

    const bool finAcked = finOut && seg.ack == finSeq + 1;
    const uint32_t count = seg.ack - sndUna - (finAcked ? 1 : 0);
    if (finAcked) finSent = true;
    if (seqGT(seg.ack, sndNxt)) sndNxt = seg.ack;  // a time-out had moved it back
    const size_t acked = std::min<size_t>(count, sndBuf.size());
    sndBuf.consume(acked);
    sndUna = seg.ack;
    dupAcks = 0;
    timeouts = 0;
    tcpSegments out = newAck(acked);
    if (sndUna == sndMax) {
        stopRTO();
    } else {
        armRTO();
    }
    if (finAcked) {
        switch (state) {
        case tcpFinWait1:
            state = tcpFinWait2;
            break;
        case tcpClosing:
            enterTimeWait();
            break;
        case tcpLastAck:
            terminate(platform::ErrEOF);
            break;
        default:
            break;
        }
    }
    return out;
}

tcpSegments TCPConn::dataInput(const segment& seg) {
    tcpSegments out;
    uint32_t seq = seg.seq;
    SharedBytes data = seg.data;
    bool fin = seg.has(tcpFIN);

    if (seqLT(seq, rcvNxt)) {
        const uint32_t before = rcvNxt - seq;
        if (before >= data.size() + (fin ? 1 : 0)) {
            out.push_back(bareACK());  // all of it came before
            return out;
        }
        const size_t cut = std::min<size_t>(before, data.size());
        data = data.Slice(cut, data.size() - cut);
        seq = rcvNxt;
    }
    const int64_t room = int64_t(freeRoom()) - int64_t(uint32_t(seq - rcvNxt));
    if (room < int64_t(data.size())) {
        data = data.Slice(0, size_t(std::max<int64_t>(room, 0)));
        fin = false;  // the FIN lies beyond what we take
    }
    if (readClosed && data.size() > 0) return reset();  // nobody will read it

    if (seq != rcvNxt) {
        keepOOO(seq, data);
        if (fin && !oooFin) oooFin = seq + uint32_t(data.size());
        out.push_back(bareACK());  // a duplicate acknowledgement for the peer's fast retransmit
        return out;
    }

    if (data.size() > 0) {
        rcvBuf.append(data);
        rcvNxt += uint32_t(data.size());
    }
    bool gapFilled = false;
    while (!ooo.empty() && seqLE(ooo.front().seq, rcvNxt)) {
        oooSeg o = std::move(ooo.front());
        ooo.pop_front();
        if (seqGT(o.end(), rcvNxt)) {
            const size_t skip = rcvNxt - o.seq;
            rcvBuf.append(o.data.Slice(skip, o.data.size() - skip));
            rcvNxt = o.end();
        }
        gapFilled = true;
    }
    if (!fin && oooFin && *oooFin == rcvNxt) fin = true;
    if (fin && !finRecvd) {
        rcvNxt++;
        finRecvd = true;
        ooo.clear();
        oooFin.reset();
        switch (state) {
        case tcpEstablished:
            state = tcpCloseWait;
            break;
        case tcpFinWait1:
            if (finOut && sndUna == finSeq + 1) {
                enterTimeWait();
            } else {
                state = tcpClosing;
            }
            break;
        case tcpFinWait2:
            enterTimeWait();
            break;
        default:
            break;
        }
        out.push_back(bareACK());
        return out;
    }
    if (data.size() == 0 && !gapFilled) return out;
    if (!seg.has(tcpPSH) && !gapFilled && rcvBuf.size() < tcpBuffer / 4) holdWake();
    ackPending++;
    if (ackPending >= 2 || gapFilled) {
        out.push_back(bareACK());
    } else {
        startDelayedAck();
    }
    return out;
}

void TCPConn::keepOOO(uint32_t seq, const SharedBytes& data) {
    if (data.size() == 0) return;
    const uint32_t end = seq + uint32_t(data.size());
    auto piece = [&](uint32_t from, uint32_t to) {
        SharedBytes bytes = data.Slice(from - seq, to - from);
        if (!receiveBuffer::worthKeeping(bytes))
            bytes = SharedBytes::Own(std::vector<uint8_t>(bytes.Bytes().begin(), bytes.Bytes().end()));
        return oooSeg{from, std::move(bytes)};
    };
    // Only what no kept segment holds yet is kept, so the list never holds
    // more than the window.
    std::vector<oooSeg> fresh;
    uint32_t at = seq;
    for (const oooSeg& kept : ooo) {
        if (seqLE(end, kept.seq)) break;
        if (seqLE(kept.end(), at)) continue;
        if (seqLT(at, kept.seq)) fresh.push_back(piece(at, kept.seq));
        at = maxSeq(at, kept.end());
        if (seqGE(at, end)) break;
    }
    if (seqLT(at, end)) fresh.push_back(piece(at, end));
    for (oooSeg& f : fresh) {
        if (ooo.size() >= tcpMaxOOO) return;
        auto pos = std::upper_bound(ooo.begin(), ooo.end(), f.seq,
                                    [](uint32_t s, const oooSeg& e) { return seqLT(s, e.seq); });
        ooo.insert(pos, std::move(f));
    }
}

void TCPConn::enterTimeWait() {
    state = tcpTimeWaitState;
    stopRTO();
    startTimeWait();
    if (!err) err = platform::ErrEOF;
}

}  // namespace inet
