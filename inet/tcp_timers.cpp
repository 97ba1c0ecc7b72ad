// TCP timers and congestion control: the retransmission timer with round-trip
// estimation and the limit on consecutive time-outs, the persist timer, the
// delayed acknowledgement, time-wait, and NewReno's slow start, congestion
// avoidance, fast retransmit and fast recovery.
//
// Each timer action takes the connection's lock, checks that it is still
// wanted (a stopped timer may fire once more), builds its segments and sends
// them after releasing the lock.
#include <algorithm>

#include "inet/tcp.h"

namespace inet {

platform::Duration TCPConn::timerDuration(platform::Duration d) const {
    const double scale = stack->tcpTimerScale.load(std::memory_order_relaxed);
    if (scale == 1) return d;
    return std::chrono::duration_cast<platform::Duration>(d * scale);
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
    rtoArmed = false;
    rtoTimerDue.reset();
    persistArmed = false;
    ackPending = 0;
    ackTimerDue.reset();
    wakeHeld = false;
    for (auto* t : {&rtoTimer, &persist, &ackTimer, &timeWait})
        if (*t) (*t)->Stop();
}

// ---- retransmission ----

void TCPConn::armRTO() {
    rtoArmed = true;
    const platform::MonoTime now = platform::MonoNow();
    rtoDue = now + timerDuration(rto);
    // Restarting the timer for every acknowledgement would cost a trip to the
    // timer thread each time; instead it is moved only when it must fire
    // earlier, and a firing before rtoDue starts it again.
    if (!rtoTimerDue || *rtoTimerDue > rtoDue) {
        timer(rtoTimer, &TCPConn::onRTOTimer).Start(rtoDue - now);
        rtoTimerDue = rtoDue;
    }
}

void TCPConn::onRTOTimer() {
    auto st = stackRef();
    if (!st) return;
    std::unique_lock lock(mu);
    rtoTimerDue.reset();
    if (!rtoArmed || state == tcpClosed) return;
    const platform::MonoTime now = platform::MonoNow();
    if (now < rtoDue) {
        rtoTimer->Start(rtoDue - now);
        rtoTimerDue = rtoDue;
        return;
    }
    tcpSegments out = onRTO();
    notify();
    sendLater(lock, std::move(out));
}

tcpSegments TCPConn::onRTO() {
    tcpSegments out;
    if (!rtoArmed || state == tcpClosed) return out;
    rtoArmed = false;
    timeouts++;
    const bool opening = state == tcpSynSent || state == tcpSynReceived;
    if (timeouts > (opening ? tcpSynTries : tcpRetries)) {
        terminate(ErrTimeout);
        return out;
    }
    rto = std::min(2 * rto, tcpMaxRTO);
    timing = false;
    if (state == tcpSynSent) {
        out.push_back(synSegment());
        armRTO();
        return out;
    }
    if (state == tcpSynReceived) {
        out.push_back(synAck());
        armRTO();
        return out;
    }
    // Go back N: everything from the oldest unacknowledged byte is sent again.
    ssthresh = std::max<int64_t>(flightSize() / 2, 2 * int64_t(mss));
    cwnd = mss;
    recovering = false;
    dupAcks = 0;
    recover = sndMax;
    recoverAfterRTO = true;
    sndNxt = sndUna;
    finSent = false;
    out = output();
    if (out.empty() && sndNxt == sndUna && !sndBuf.empty()) {
        out.push_back(probe());  // the peer's window is closed
        armRTO();
    }
    return out;
}

void TCPConn::sampleRTT(platform::Duration r) {
    if (srtt == platform::Duration::zero()) {
        srtt = r;
        rttvar = r / 2;
    } else {
        const platform::Duration delta = srtt > r ? srtt - r : r - srtt;
        rttvar = (3 * rttvar + delta) / 4;
        srtt = (7 * srtt + r) / 8;
    }
    rto = std::clamp(srtt + std::max(4 * rttvar, tcpMinVariation), tcpMinRTO, tcpMaxRTO);
}

// ---- congestion control ----

tcpSegments TCPConn::duplicateAck(const segment& seg, bool windowChanged) {
    tcpSegments out;
    if (sndWnd == 0) timeouts = 0;  // a peer answering with a closed window is alive
    // An acknowledgement that also moved the window is a window update, and
    // one showing a closed window answers a probe: neither is a sign of a
    // lost segment.
    if (seg.ack != sndUna || seg.data.size() > 0 || seg.has(tcpFIN) || sndUna == sndMax || windowChanged ||
        sndWnd == 0)
        return out;
    dupAcks++;
    if (dupAcks == tcpDupThresh && !recovering) {
        // After a time-out the duplicates of what was sent before it say
        // nothing new.
        if (recoverAfterRTO) return out;
        ssthresh = std::max<int64_t>(flightSize() / 2, 2 * int64_t(mss));
        cwnd = ssthresh + 3 * int64_t(mss);
        recovering = true;
        recover = sndMax;
        timing = false;
        out.push_back(retransmit());
    } else if (recovering) {
        cwnd += mss;
    }
    return out;
}

tcpSegments TCPConn::newAck(uint32_t acked) {
    tcpSegments out;
    if (timing && seqGT(sndUna, timedSeq)) {
        timing = false;
        sampleRTT(stack->now() - timedAt);
    }
    if (recovering) {
        if (seqLT(sndUna, recover)) {
            // A partial acknowledgement: the next hole goes out at once.
            cwnd = std::max<int64_t>(cwnd - int64_t(acked) + mss, mss);
            out.push_back(retransmit());
        } else {
            recovering = false;
            cwnd = ssthresh;
        }
    } else if (cwnd < ssthresh) {
        cwnd += std::min<int64_t>(mss, acked);
    } else {
        cwnd += std::max<int64_t>(1, int64_t(mss) * mss / cwnd);
    }
    if (recoverAfterRTO && seqGE(sndUna, recover)) recoverAfterRTO = false;
    return out;
}

// ---- persist ----

void TCPConn::armPersist() {
    if (persistArmed) return;
    persistArmed = true;
    timer(persist, &TCPConn::onPersist).Start(timerDuration(rto));
}

void TCPConn::onPersist() {
    auto st = stackRef();
    if (!st) return;
    std::unique_lock lock(mu);
    if (!persistArmed) return;
    persistArmed = false;
    const bool dataWaits = int64_t(sndBuf.size()) > int64_t(uint32_t(sndNxt - sndUna));
    if (state == tcpClosed || sndWnd != 0 || !dataWaits || sndMax != sndUna) return;
    tcpSegments out;
    out.push_back(probe());
    rto = std::min(2 * rto, tcpMaxRTO);
    // The probe byte is outstanding now: the retransmission timer probes
    // again, backing off, should the probe or its answer be lost.
    armRTO();
    sendLater(lock, std::move(out));
}

// ---- delayed acknowledgement ----

void TCPConn::startDelayedAck() {
    const platform::MonoTime now = platform::MonoNow();
    ackDue = now + timerDuration(tcpDelayAck);
    armReceiveTimer(ackDue, now);
}

void TCPConn::holdWake() {
    heldThisInput = true;
    if (wakeHeld) return;
    wakeHeld = true;
    const platform::MonoTime now = platform::MonoNow();
    wakeDue = now + tcpWakeDelay;
    armReceiveTimer(wakeDue, now);
}

void TCPConn::armReceiveTimer(platform::MonoTime due, platform::MonoTime now) {
    // During a stream the timer is still pending from an earlier segment
    // whose acknowledgement went out since: it fires early and starts again
    // for the rest, which costs far less than moving it for every segment.
    if (!ackTimerDue || *ackTimerDue > due) {
        timer(ackTimer, &TCPConn::onDelayedAck).Start(due - now);
        ackTimerDue = due;
    }
}

void TCPConn::onDelayedAck() {
    auto st = stackRef();
    if (!st) return;
    std::unique_lock lock(mu);
    ackTimerDue.reset();
    if (state == tcpClosed) return;
    const platform::MonoTime now = platform::MonoNow();
    if (wakeHeld && now >= wakeDue) notify();
    tcpSegments out;
    if (ackPending > 0 && now >= ackDue) out.push_back(bareACK());
    platform::MonoTime next = platform::Forever;
    if (ackPending > 0) next = ackDue;
    if (wakeHeld) next = std::min(next, wakeDue);
    if (next != platform::Forever) armReceiveTimer(next, now);
    sendLater(lock, std::move(out));
}

// ---- time-wait ----

void TCPConn::startTimeWait() {
    const int64_t shortened = stack->tcpTimeWaitNanos.load(std::memory_order_relaxed);
    const platform::Duration d = shortened > 0 ? platform::Duration(shortened) : timerDuration(tcpTimeWait);
    timer(timeWait, &TCPConn::onTimeWait).Start(d);
}

void TCPConn::onTimeWait() {
    auto st = stackRef();
    if (!st) return;
    std::unique_lock lock(mu);
    if (state == tcpTimeWaitState) terminate(platform::ErrEOF);
}

}  // namespace inet
