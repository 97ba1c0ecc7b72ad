// TCP timers and congestion control: the retransmission timer with round-trip
// estimation and the limit on consecutive time-outs, the persist timer, the
// delayed acknowledgement, time-wait, and NewReno's slow start, congestion
// avoidance, fast retransmit and fast recovery.
//
// Each timer action takes the connection's lock, checks that it is still
// wanted (a stopped timer may fire once more), builds its segments and sends
// them after releasing the lock.
#include <algorithm>

#include "inet/tcp_conn.h"

namespace inet {

platform::Duration TCPConn::timerDuration(platform::Duration d) const {
    return tcp_->timerDuration(d);
}

platform::Timer& TCPConn::timer(std::unique_ptr<platform::Timer>& slot, void (TCPConn::*action)()) {
    if (!slot) {
        slot = std::make_unique<platform::Timer>([weak = weak_from_this(), action] {
            if (auto c = weak.lock()) ((*c).*action)();
        });
    }
    return *slot;
}

void TCPConn::stopTimers() {
    rtoArmed_ = false;
    rtoTimerDue_.reset();
    persistArmed_ = false;
    ackPending_ = 0;
    ackTimerDue_.reset();
    wakeHeld_ = false;
    for (auto* t : {&rtoTimer_, &persist_, &ackTimer_, &timeWait_})
        if (*t) (*t)->Stop();
}

// ---- retransmission ----

void TCPConn::armRTO() {
    rtoArmed_ = true;
    const platform::MonoTime now = platform::MonoNow();
    rtoDue_ = now + timerDuration(rto_);
    // Restarting the timer for every acknowledgement would cost a trip to the
    // timer thread each time; instead it is moved only when it must fire
    // earlier, and a firing before rtoDue starts it again.
    if (!rtoTimerDue_ || *rtoTimerDue_ > rtoDue_) {
        timer(rtoTimer_, &TCPConn::onRTOTimer).Start(rtoDue_ - now);
        rtoTimerDue_ = rtoDue_;
    }
}

void TCPConn::onRTOTimer() {
    auto tcp = tcpRef();
    if (!tcp) return;
    std::unique_lock lock(mu_);
    rtoTimerDue_.reset();
    if (!rtoArmed_ || state_ == TCPState::Closed) return;
    const platform::MonoTime now = platform::MonoNow();
    if (now < rtoDue_) {
        rtoTimer_->Start(rtoDue_ - now);
        rtoTimerDue_ = rtoDue_;
        return;
    }
    TCPSegments out = onRTO();
    notify();
    sendLater(lock, std::move(out));
}

TCPSegments TCPConn::onRTO() {
    TCPSegments out;
    if (!rtoArmed_ || state_ == TCPState::Closed) return out;
    rtoArmed_ = false;
    timeouts_++;
    const bool opening = state_ == TCPState::SynSent || state_ == TCPState::SynReceived;
    if (timeouts_ > (opening ? tcpSynTries : tcpRetries)) {
        terminate(ErrTimeout);
        return out;
    }
    rto_ = std::min(2 * rto_, tcpMaxRTO);
    timing_ = false;
    if (state_ == TCPState::SynSent) {
        out.push_back(synSegment());
        armRTO();
        return out;
    }
    if (state_ == TCPState::SynReceived) {
        out.push_back(synAck());
        armRTO();
        return out;
    }
    // Go back N: everything from the oldest unacknowledged byte is sent again.
    ssthresh_ = std::max<int64_t>(flightSize() / 2, 2 * int64_t(mss_));
    cwnd_ = mss_;
    recovering_ = false;
    dupAcks_ = 0;
    recover_ = sndMax_;
    recoverAfterRTO_ = true;
    sndNxt_ = sndUna_;
    finSent_ = false;
    out = output();
    if (out.empty() && sndNxt_ == sndUna_ && !sndBuf_.empty()) {
        out.push_back(probe());  // the peer's window is closed
        armRTO();
    }
    return out;
}

void TCPConn::sampleRTT(platform::Duration r) {
    if (srtt_ == platform::Duration::zero()) {
        srtt_ = r;
        rttvar_ = r / 2;
    } else {
        const platform::Duration delta = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (3 * rttvar_ + delta) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
    }
    rto_ = std::clamp(srtt_ + std::max(4 * rttvar_, tcpMinVariation), tcpMinRTO, tcpMaxRTO);
}

// ---- congestion control ----

TCPSegments TCPConn::duplicateAck(const Segment& seg, bool windowChanged) {
    TCPSegments out;
    if (sndWnd_ == 0) timeouts_ = 0;  // a peer answering with a closed window is alive
    // An acknowledgement that also moved the window is a window update, and
    // one showing a closed window answers a probe: neither is a sign of a
    // lost segment.
    if (seg.ack != sndUna_ || seg.data.size() > 0 || seg.Has(tcpFIN) || sndUna_ == sndMax_ || windowChanged ||
        sndWnd_ == 0)
        return out;
    dupAcks_++;
    if (dupAcks_ == tcpDupThresh && !recovering_) {
        // After a time-out the duplicates of what was sent before it say
        // nothing new.
        if (recoverAfterRTO_) return out;
        ssthresh_ = std::max<int64_t>(flightSize() / 2, 2 * int64_t(mss_));
        cwnd_ = ssthresh_ + 3 * int64_t(mss_);
        recovering_ = true;
        recover_ = sndMax_;
        timing_ = false;
        out.push_back(retransmit());
    } else if (recovering_) {
        cwnd_ += mss_;
    }
    return out;
}

TCPSegments TCPConn::newAck(uint32_t acked) {
    TCPSegments out;
    if (timing_ && seqGT(sndUna_, timedSeq_)) {
        timing_ = false;
        sampleRTT(tcp_->runtime_.now() - timedAt_);
    }
    if (recovering_) {
        if (seqLT(sndUna_, recover_)) {
            // A partial acknowledgement: the next hole goes out at once.
            cwnd_ = std::max<int64_t>(cwnd_ - int64_t(acked) + mss_, mss_);
            out.push_back(retransmit());
        } else {
            recovering_ = false;
            cwnd_ = ssthresh_;
        }
    } else if (cwnd_ < ssthresh_) {
        cwnd_ += std::min<int64_t>(mss_, acked);
    } else {
        cwnd_ += std::max<int64_t>(1, int64_t(mss_) * mss_ / cwnd_);
    }
    if (recoverAfterRTO_ && seqGE(sndUna_, recover_)) recoverAfterRTO_ = false;
    return out;
}

// ---- persist ----

void TCPConn::armPersist() {
    if (persistArmed_) return;
    persistArmed_ = true;
    timer(persist_, &TCPConn::onPersist).Start(timerDuration(rto_));
}

void TCPConn::onPersist() {
    auto tcp = tcpRef();
    if (!tcp) return;
    std::unique_lock lock(mu_);
    if (!persistArmed_) return;
    persistArmed_ = false;
    const bool dataWaits = int64_t(sndBuf_.size()) > int64_t(uint32_t(sndNxt_ - sndUna_));
    if (state_ == TCPState::Closed || sndWnd_ != 0 || !dataWaits || sndMax_ != sndUna_) return;
    TCPSegments out;
    out.push_back(probe());
    rto_ = std::min(2 * rto_, tcpMaxRTO);
    // The probe byte is outstanding now: the retransmission timer probes
    // again, backing off, should the probe or its answer be lost.
    armRTO();
    sendLater(lock, std::move(out));
}

// ---- delayed acknowledgement ----

void TCPConn::startDelayedAck() {
    const platform::MonoTime now = platform::MonoNow();
    ackDue_ = now + timerDuration(tcpDelayAck);
    armReceiveTimer(ackDue_, now);
}

void TCPConn::holdWake() {
    heldThisInput_ = true;
    if (wakeHeld_) return;
    wakeHeld_ = true;
    const platform::MonoTime now = platform::MonoNow();
    wakeDue_ = now + timerDuration(tcpWakeDelay);
    armReceiveTimer(wakeDue_, now);
}

void TCPConn::armReceiveTimer(platform::MonoTime due, platform::MonoTime now) {
    // During a stream the timer is still pending from an earlier segment
    // whose acknowledgement went out since: it fires early and starts again
    // for the rest, which costs far less than moving it for every segment.
    if (!ackTimerDue_ || *ackTimerDue_ > due) {
        timer(ackTimer_, &TCPConn::onDelayedAck).Start(due - now);
        ackTimerDue_ = due;
    }
}

void TCPConn::onDelayedAck() {
    auto tcp = tcpRef();
    if (!tcp) return;
    std::unique_lock lock(mu_);
    ackTimerDue_.reset();
    if (state_ == TCPState::Closed) return;
    const platform::MonoTime now = platform::MonoNow();
    if (wakeHeld_ && now >= wakeDue_) notify();
    TCPSegments out;
    if (ackPending_ > 0 && now >= ackDue_) out.push_back(bareACK());
    platform::MonoTime next = platform::forever;
    if (ackPending_ > 0) next = ackDue_;
    if (wakeHeld_) next = std::min(next, wakeDue_);
    if (next != platform::forever) armReceiveTimer(next, now);
    sendLater(lock, std::move(out));
}

// ---- time-wait ----

void TCPConn::startTimeWait() {
    timer(timeWait_, &TCPConn::onTimeWait).Start(tcp_->timeWait());
}

void TCPConn::onTimeWait() {
    auto tcp = tcpRef();
    if (!tcp) return;
    std::unique_lock lock(mu_);
    if (state_ == TCPState::TimeWait) terminate(platform::ErrEOF);
}

}  // namespace inet
