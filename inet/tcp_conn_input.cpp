// TCP input of one connection: the acceptability test, resets and SYNs, the
// handshake's end, acknowledgements, in-order and out-of-order data, the
// peer's FIN and time-wait.
#include <algorithm>

#include "inet/tcp_conn.h"

namespace inet {

void TCPConn::peerOptions(const Segment& seg) {
    if (seg.mss > 0) mss_ = std::min(ourMSS(), std::max(seg.mss, tcpMinMSS));
    if (seg.wscale >= 0) {
        sndShift_ = uint8_t(seg.wscale);
        rcvShift_ = tcpShift;
    }
    cwnd_ = int64_t(tcpInitWnd) * mss_;
}

bool TCPConn::acceptable(const Segment& seg) const {
    const uint32_t n = seg.Len();
    const uint32_t wnd = window();
    auto inWindow = [&](uint32_t x) { return seqGE(x, rcvNxt_) && seqLT(x, rcvNxt_ + wnd); };
    if (wnd == 0) return n == 0 && seg.seq == rcvNxt_;
    if (n == 0) return inWindow(seg.seq);
    return inWindow(seg.seq) || inWindow(seg.seq + n - 1);
}

bool TCPConn::invalidAnswerDue() {
    auto tcp = tcpRef();
    if (!tcp) return false;
    const platform::Time t = tcp->runtime_.now();
    // A clock set back answers at once rather than never.
    if (invalidAnsweredAt_ && *invalidAnsweredAt_ <= t && t - *invalidAnsweredAt_ < tcpInvalidAnswerGap) return false;
    invalidAnsweredAt_ = t;
    return true;
}

TCPSegments TCPConn::input(const Segment& seg) {
    TCPSegments out;
    // Waiters wake after every segment, unless all it did was bring data
    // whose wake is held; the caller wakes them once the lock is free.
    struct Notifier {
        TCPConn* C;
        bool Quiet = false;
        ~Notifier() {
            if (!Quiet) C->notifyOnRelease();
        }
    } atEnd{this};
    const TCPState stateBefore = state_;
    const uint32_t unaBefore = sndUna_;
    const size_t readableBefore = rcvBuf_.size();
    const bool finBefore = finRecvd_, errBefore = err_.has_value();
    heldThisInput_ = false;

    if (state_ == TCPState::SynSent) return synSentInput(seg);
    if (state_ == TCPState::Closed) return out;

    if (!acceptable(seg)) {
        if (seg.Has(tcpRST)) return out;
        // With our window closed the peer's segments cannot be taken, but
        // the acknowledgement of one that starts where we expect it can:
        // otherwise a peer sending to a full buffer would never learn that
        // its own window opened.
        if (window() == 0 && seg.seq == rcvNxt_ && seg.Has(tcpACK) && !seg.Has(tcpSYN) &&
            state_ != TCPState::SynReceived && state_ != TCPState::TimeWait && ackAcceptable(seg.ack)) {
            out = ackInput(seg);
            if (state_ == TCPState::Closed) return out;
            auto sent = output();
            if (!sent.empty()) {
                out.insert(out.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
                return out;  // each of them shows the closed window
            }
        }
        // A window probe (a segment where our closed window begins) is
        // answered every time: the answer is how the peer learns when the
        // window opens. Anything else outside the window, data and FINs sent
        // again among it, is answered within the limit: a real peer waiting
        // for the answer needs one, a forger sending thousands gets few.
        const bool windowProbe = window() == 0 && seg.seq == rcvNxt_ && !seg.Has(tcpSYN);
        if (windowProbe || invalidAnswerDue()) out.push_back(bareACK());
        if (state_ == TCPState::TimeWait) enterTimeWait();
        return out;
    }

    if (seg.Has(tcpRST)) {
        if (seg.seq != rcvNxt_) {
            // A challenge: a real peer answers with the right RST.
            if (invalidAnswerDue()) out.push_back(bareACK());
            return out;
        }
        terminate(state_ == TCPState::SynReceived && l_ ? ErrRefused : ErrReset);
        return out;
    }
    if (seg.Has(tcpSYN)) {
        if (invalidAnswerDue()) out.push_back(bareACK());
        return out;
    }
    if (!seg.Has(tcpACK)) return out;

    if (state_ == TCPState::SynReceived) {
        if (!seqGT(seg.ack, sndUna_) || seqGT(seg.ack, sndNxt_)) {
            out.push_back(build(seg.ack, 0, tcpRST, 0, 0));
            return out;
        }
        sndUna_ = seg.ack;
        stopRTO();
        timeouts_ = 0;
        state_ = TCPState::Established;
        peerWindow(uint32_t(seg.wnd) << sndShift_);
        sndWl1_ = seg.seq;
        sndWl2_ = seg.ack;
        if (l_ && !handOver()) return reset();
    }

    // Nothing of a segment is taken before its acknowledgement passes: an
    // injector must guess where our sending stands as well as an in-window
    // sequence number. A real peer that lost track answers the ACK.
    if (!ackAcceptable(seg.ack)) {
        if (invalidAnswerDue()) out.push_back(bareACK());
        return out;
    }
    out = ackInput(seg);
    if (state_ == TCPState::Closed) return out;
    if ((seg.data.size() > 0 || seg.Has(tcpFIN)) &&
        (state_ == TCPState::Established || state_ == TCPState::FinWait1 || state_ == TCPState::FinWait2)) {
        auto more = dataInput(seg);
        out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        if (state_ == TCPState::Closed) return out;
    }
    auto sent = output();
    out.insert(out.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
    // A writer waits for room in its buffer, and the few segments one
    // acknowledgement frees would wake it for a write of as little: it is
    // woken once a quarter of the buffer is free (or all of it), so that a
    // bulk sender runs once per batch of acknowledgements, not per ACK.
    const size_t room = tcpBuffer - std::min(tcpBuffer, sndBuf_.size());
    const bool littleFreed = sndUna_ == unaBefore || (!sndBuf_.empty() && room < tcpBuffer / 4);
    const bool nothingToRead = heldThisInput_ || (rcvBuf_.size() == readableBefore && finRecvd_ == finBefore);
    atEnd.Quiet = nothingToRead && littleFreed && state_ == stateBefore && err_.has_value() == errBefore;
    return out;
}

bool TCPConn::handOver() {
    std::shared_ptr<TCPListener> listener = std::move(l_);
    if (auto tcp = tcpRef()) tcp->table_.Opened(*listener, this);
    // Fails when the queue is full or the listener closed.
    return listener->accept_.TryPush(shared_from_this());
}

TCPSegments TCPConn::synSentInput(const Segment& seg) {
    TCPSegments out;
    if (seg.Has(tcpACK) && (seqLE(seg.ack, iss_) || seqGT(seg.ack, sndNxt_))) {
        if (!seg.Has(tcpRST)) out.push_back(build(seg.ack, 0, tcpRST, 0, 0));
        return out;
    }
    if (seg.Has(tcpRST)) {
        if (seg.Has(tcpACK)) terminate(ErrRefused);
        return out;
    }
    if (!seg.Has(tcpSYN)) return out;
    irs_ = seg.seq;
    rcvNxt_ = irs_ + 1;
    advertised_ = rcvNxt_;
    peerOptions(seg);
    if (seg.Has(tcpACK)) {
        sndUna_ = seg.ack;
        stopRTO();
        timeouts_ = 0;
        state_ = TCPState::Established;
        peerWindow(seg.wnd);  // a segment with SYN never carries a scaled window
        sndWl1_ = seg.seq;
        sndWl2_ = seg.ack;
        out.push_back(bareACK());  // data on the SYN-ACK is not taken
    } else {
        state_ = TCPState::SynReceived;  // simultaneous open
        out.push_back(synAck());
    }
    return out;
}

// The acknowledgement has passed ackAcceptable.
TCPSegments TCPConn::ackInput(const Segment& seg) {
    bool windowChanged = false;
    if (seqLT(sndWl1_, seg.seq) || (sndWl1_ == seg.seq && seqLE(sndWl2_, seg.ack))) {
        const uint32_t wnd = uint32_t(seg.wnd) << sndShift_;
        windowChanged = wnd != sndWnd_;
        const bool opened = sndWnd_ == 0 && wnd > 0;
        peerWindow(wnd);
        sndWl1_ = seg.seq;
        sndWl2_ = seg.ack;
        if (opened) {
            persistArmed_ = false;
            if (persist_) persist_->Stop();
        }
    }
    if (seqLE(seg.ack, sndUna_)) return duplicateAck(seg, windowChanged);

    const bool finAcked = finOut_ && seg.ack == finSeq_ + 1;
    const uint32_t count = seg.ack - sndUna_ - (finAcked ? 1 : 0);
    if (finAcked) finSent_ = true;
    if (seqGT(seg.ack, sndNxt_)) sndNxt_ = seg.ack;  // a time-out had moved it back
    const size_t acked = std::min<size_t>(count, sndBuf_.size());
    sndBuf_.Consume(acked);
    sndUna_ = seg.ack;
    dupAcks_ = 0;
    timeouts_ = 0;
    TCPSegments out = newAck(acked);
    if (sndUna_ == sndMax_) {
        stopRTO();
    } else {
        armRTO();
    }
    if (finAcked) {
        switch (state_) {
        case TCPState::FinWait1:
            state_ = TCPState::FinWait2;
            break;
        case TCPState::Closing:
            enterTimeWait();
            break;
        case TCPState::LastAck:
            terminate(platform::ErrEOF);
            break;
        default:
            break;
        }
    }
    return out;
}

TCPSegments TCPConn::dataInput(const Segment& seg) {
    TCPSegments out;
    uint32_t seq = seg.seq;
    SharedBytes data = seg.data;
    bool fin = seg.Has(tcpFIN);

    if (seqLT(seq, rcvNxt_)) {
        const uint32_t before = rcvNxt_ - seq;
        if (before >= data.size() + (fin ? 1 : 0)) {
            out.push_back(bareACK());  // all of it came before
            return out;
        }
        const size_t cut = std::min<size_t>(before, data.size());
        data = data.Slice(cut, data.size() - cut);
        seq = rcvNxt_;
    }
    const int64_t room = int64_t(freeRoom()) - int64_t(uint32_t(seq - rcvNxt_));
    if (room < int64_t(data.size())) {
        data = data.Slice(0, size_t(std::max<int64_t>(room, 0)));
        fin = false;  // the FIN lies beyond what we take
    }
    if (readClosed_ && data.size() > 0) return reset();  // nobody will read it

    if (seq != rcvNxt_) {
        keepOOO(seq, data);
        if (fin && !oooFin_) oooFin_ = seq + uint32_t(data.size());
        out.push_back(bareACK());  // a duplicate acknowledgement for the peer's fast retransmit
        return out;
    }

    if (data.size() > 0) {
        rcvBuf_.Append(data);
        rcvNxt_ += uint32_t(data.size());
    }
    bool gapFilled = false;
    while (!ooo_.empty() && seqLE(ooo_.front().seq, rcvNxt_)) {
        OOOSegment o = std::move(ooo_.front());
        ooo_.pop_front();
        if (seqGT(o.end(), rcvNxt_)) {
            const size_t skip = rcvNxt_ - o.seq;
            rcvBuf_.Append(o.data.Slice(skip, o.data.size() - skip));
            rcvNxt_ = o.end();
        }
        gapFilled = true;
    }
    if (!fin && oooFin_ && *oooFin_ == rcvNxt_) fin = true;
    if (fin && !finRecvd_) {
        rcvNxt_++;
        finRecvd_ = true;
        ooo_.clear();
        oooFin_.reset();
        switch (state_) {
        case TCPState::Established:
            state_ = TCPState::CloseWait;
            break;
        case TCPState::FinWait1:
            if (finOut_ && sndUna_ == finSeq_ + 1) {
                enterTimeWait();
            } else {
                state_ = TCPState::Closing;
            }
            break;
        case TCPState::FinWait2:
            enterTimeWait();
            break;
        default:
            break;
        }
        out.push_back(bareACK());
        return out;
    }
    if (data.size() == 0 && !gapFilled) return out;
    if (!seg.Has(tcpPSH) && !gapFilled && rcvBuf_.size() < tcpBuffer / 4) holdWake();
    ackPending_++;
    if (ackPending_ >= 2 || gapFilled) {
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
        if (!ReceiveBuffer::WorthKeeping(bytes))
            bytes = SharedBytes::Own(std::vector<uint8_t>(bytes.Bytes().begin(), bytes.Bytes().end()));
        return OOOSegment{from, std::move(bytes)};
    };
    // Only what no kept segment holds yet is kept, so the list never holds
    // more than the window.
    std::vector<OOOSegment> fresh;
    uint32_t at = seq;
    for (const OOOSegment& kept : ooo_) {
        if (seqLE(end, kept.seq)) break;
        if (seqLE(kept.end(), at)) continue;
        if (seqLT(at, kept.seq)) fresh.push_back(piece(at, kept.seq));
        at = maxSeq(at, kept.end());
        if (seqGE(at, end)) break;
    }
    if (seqLT(at, end)) fresh.push_back(piece(at, end));
    for (OOOSegment& f : fresh) {
        if (ooo_.size() >= tcpMaxOOO) return;
        auto pos = std::upper_bound(ooo_.begin(), ooo_.end(), f.seq,
                                    [](uint32_t s, const OOOSegment& e) { return seqLT(s, e.seq); });
        ooo_.insert(pos, std::move(f));
    }
}

void TCPConn::enterTimeWait() {
    state_ = TCPState::TimeWait;
    stopRTO();
    startTimeWait();
    if (!err_) err_ = platform::ErrEOF;
}

}  // namespace inet
