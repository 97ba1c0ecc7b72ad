// TCP output: segment construction with our window, sending data within the
// peer's and the congestion window, our FIN, window updates after reads, and
// the SYN, SYN-ACK, retransmission and probe segments.
#include <algorithm>

#include "inet/tcp.h"

namespace inet {

int TCPConn::ourMSS() const {
    // The MSS option holds 16 bits; a device too small for any data still
    // gets a segment size of one byte, whose packets it then refuses.
    return std::clamp(stack->dev->MTU() - 40, 1, 65535);
}

uint32_t TCPConn::freeRoom() const {
    return rcvBuf.size() < tcpBuffer ? uint32_t(tcpBuffer - rcvBuf.size()) : 0;
}

uint32_t TCPConn::window() const {
    uint32_t edge = rcvNxt + freeRoom();
    if (seqLT(edge, advertised)) edge = advertised;  // the window never shrinks
    return edge - rcvNxt;
}

tcpSegment TCPConn::build(uint32_t seq, uint32_t ack, uint8_t flags, size_t dataOffset, size_t dataLength,
                          int mssOption, int wscaleOption) {
    TCPHeader h;
    h.SrcPort = key.localPort;
    h.DstPort = key.remotePort;
    h.Seq = seq;
    h.Ack = ack;
    h.Flags = flags;
    h.MSS = mssOption;
    h.WScale = wscaleOption;
    // A segment with SYN never carries a scaled window.
    const uint8_t shift = (flags & tcpSYN) ? 0 : rcvShift;
    const uint32_t field = std::min<uint32_t>(window() >> shift, tcpMaxWindowField);
    h.Window = uint16_t(field);
    if (flags & tcpACK) {
        // Only once the peer's sequence numbers are known does the edge mean
        // anything; before that our SYN's window promises nothing.
        advertised = rcvNxt + (field << shift);
        // This acknowledgement replaces a delayed one, whose timer then
        // finds nothing to do.
        ackPending = 0;
    }
    const size_t headerLength = h.PutLength();
    tcpSegment frame(tcpFrameRoom + headerLength + dataLength);
    h.Put(std::span(frame).subspan(tcpFrameRoom, headerLength));
    sndBuf.copyOut(dataOffset, dataLength, frame.data() + tcpFrameRoom + headerLength);
    return frame;
}

tcpSegment TCPConn::synSegment() { return build(iss, 0, tcpSYN, 0, 0, ourMSS(), tcpShift); }

tcpSegment TCPConn::synAck() {
    const bool scaling = rcvShift != 0 || sndShift != 0;  // the peer offered scaling
    return build(iss, rcvNxt, tcpSYN | tcpACK, 0, 0, ourMSS(), scaling ? tcpShift : -1);
}

tcpSegments TCPConn::output() {
    tcpSegments out;
    if (state == tcpClosed || state == tcpSynSent || state == tcpSynReceived) return out;
    auto unsent = [this] { return int64_t(sndBuf.size()) - int64_t(uint32_t(sndNxt - sndUna)); };
    while (!finSent) {
        const int64_t inFlight = uint32_t(sndNxt - sndUna);
        const int64_t waiting = unsent();
        if (waiting < 1) break;
        const int64_t usable = std::min<int64_t>(cwnd, sndWnd) - inFlight;
        if (usable < 1) break;
        const int64_t n = std::min<int64_t>({mss, usable, waiting});
        const uint8_t flags = n == waiting ? tcpACK | tcpPSH : tcpACK;
        out.push_back(build(sndNxt, rcvNxt, flags, size_t(inFlight), size_t(n)));
        // Only new data is timed: the acknowledgement of a retransmitted
        // segment cannot tell which copy it answers.
        if (!timing && seqGE(sndNxt, sndMax)) {
            timing = true;
            timedSeq = sndNxt;
            timedAt = stack->now();
        }
        sndNxt += uint32_t(n);
        sndMax = maxSeq(sndMax, sndNxt);
    }
    if (!finSent && finQueued && unsent() == 0) {
        // The FIN goes out whatever the windows say.
        out.push_back(build(sndNxt, rcvNxt, tcpFIN | tcpACK, 0, 0));
        finSeq = sndNxt;
        finOut = true;
        sndNxt++;
        sndMax = maxSeq(sndMax, sndNxt);
        finSent = true;
    }
    if (sndMax == sndUna) {
        if (unsent() > 0 && sndWnd == 0) armPersist();
    } else if (!rtoRunning()) {
        armRTO();
    }
    return out;
}

tcpSegments TCPConn::windowUpdate() {
    tcpSegments out;
    if (state == tcpClosed || state == tcpSynSent || state == tcpSynReceived) return out;
    const uint32_t edge = rcvNxt + freeRoom();
    const int64_t growth = int32_t(edge - advertised);
    if (growth >= std::max<int64_t>(mss, 65536)) out.push_back(bareACK());
    return out;
}

tcpSegment TCPConn::retransmit() {
    const size_t n = std::min<size_t>(size_t(mss), sndBuf.size());
    if (n == 0 && finSent) return build(sndUna, rcvNxt, tcpFIN | tcpACK, 0, 0);
    return build(sndUna, rcvNxt, tcpACK, 0, n);
}

tcpSegment TCPConn::probe() {
    if (seqLT(sndMax, sndUna + 1)) sndMax = sndUna + 1;
    return build(sndUna, rcvNxt, tcpACK, 0, 1);
}

}  // namespace inet
