// TCP output: segment construction with our window, sending data within the
// peer's and the congestion window, our FIN, window updates after reads, and
// the SYN, SYN-ACK, retransmission and probe segments.
#include <algorithm>

#include "inet/records/wire.h"
#include "inet/tcp_conn.h"

namespace inet {

int TCPConn::ourMSS() const {
    // The MSS option holds 16 bits; a device too small for any data still
    // gets a segment size of one byte, whose packets it then refuses.
    return std::clamp(tcp_->iface_.MTU() - 40, 1, 65535);
}

uint32_t TCPConn::freeRoom() const {
    return rcvBuf_.size() < tcpBuffer ? uint32_t(tcpBuffer - rcvBuf_.size()) : 0;
}

uint32_t TCPConn::window() const {
    uint32_t edge = rcvNxt_ + freeRoom();
    if (seqLT(edge, advertised_)) edge = advertised_;  // the window never shrinks
    return edge - rcvNxt_;
}

TCPSegment TCPConn::build(uint32_t seq, uint32_t ack, uint8_t flags, size_t dataOffset, size_t dataLength,
                          int mssOption, int wscaleOption) {
    TCPHeader h;
    h.SrcPort = key_.LocalPort;
    h.DstPort = key_.RemotePort;
    h.Seq = seq;
    h.Ack = ack;
    h.Flags = flags;
    h.MSS = mssOption;
    h.WScale = wscaleOption;
    // A segment with SYN never carries a scaled window.
    const uint8_t shift = (flags & tcpSYN) ? 0 : rcvShift_;
    const uint32_t field = std::min<uint32_t>(window() >> shift, tcpMaxWindowField);
    h.Window = uint16_t(field);
    if (flags & tcpACK) {
        // Only once the peer's sequence numbers are known does the edge mean
        // anything; before that our SYN's window promises nothing.
        advertised_ = rcvNxt_ + (field << shift);
        // This acknowledgement replaces a delayed one, whose timer then
        // finds nothing to do.
        ackPending_ = 0;
    }
    const size_t headerLength = h.PutLength();
    TCPSegment frame(ipFrameRoom + headerLength + dataLength);
    h.Put(std::span(frame).subspan(ipFrameRoom, headerLength));
    const uint16_t dataSum = sndBuf_.CopyOut(dataOffset, dataLength, frame.data() + ipFrameRoom + headerLength);
    // The checksum field holds the data's sum, taken in the copy, until
    // TCP::send adds the headers' to it.
    Put16(frame.data() + ipFrameRoom + 16, dataSum);
    return frame;
}

TCPSegment TCPConn::synSegment() { return build(iss_, 0, tcpSYN, 0, 0, ourMSS(), tcpShift); }

TCPSegment TCPConn::synAck() {
    const bool scaling = rcvShift_ != 0 || sndShift_ != 0;  // the peer offered scaling
    return build(iss_, rcvNxt_, tcpSYN | tcpACK, 0, 0, ourMSS(), scaling ? tcpShift : -1);
}

TCPSegments TCPConn::output() {
    TCPSegments out;
    if (state_ == TCPState::Closed || state_ == TCPState::SynSent || state_ == TCPState::SynReceived) return out;
    auto unsent = [this] { return int64_t(sndBuf_.size()) - int64_t(uint32_t(sndNxt_ - sndUna_)); };
    while (!finSent_) {
        const int64_t inFlight = uint32_t(sndNxt_ - sndUna_);
        const int64_t waiting = unsent();
        if (waiting < 1) break;
        const int64_t usable = std::min<int64_t>(cwnd_, sndWnd_) - inFlight;
        if (usable < 1) break;
        const int64_t n = std::min<int64_t>({mss_, usable, waiting});
        const uint8_t flags = n == waiting ? tcpACK | tcpPSH : tcpACK;
        out.push_back(build(sndNxt_, rcvNxt_, flags, size_t(inFlight), size_t(n)));
        // Only new data is timed: the acknowledgement of a retransmitted
        // segment cannot tell which copy it answers.
        if (!timing_ && seqGE(sndNxt_, sndMax_)) {
            timing_ = true;
            timedSeq_ = sndNxt_;
            timedAt_ = tcp_->runtime_.now();
        }
        sndNxt_ += uint32_t(n);
        sndMax_ = maxSeq(sndMax_, sndNxt_);
    }
    if (!finSent_ && finQueued_ && unsent() == 0) {
        // The FIN goes out whatever the windows say.
        out.push_back(build(sndNxt_, rcvNxt_, tcpFIN | tcpACK, 0, 0));
        finSeq_ = sndNxt_;
        finOut_ = true;
        sndNxt_++;
        sndMax_ = maxSeq(sndMax_, sndNxt_);
        finSent_ = true;
    }
    if (sndMax_ == sndUna_) {
        if (unsent() > 0 && sndWnd_ == 0) armPersist();
    } else if (!rtoRunning()) {
        armRTO();
    }
    return out;
}

TCPSegments TCPConn::windowUpdate() {
    TCPSegments out;
    if (state_ == TCPState::Closed || state_ == TCPState::SynSent || state_ == TCPState::SynReceived) return out;
    const uint32_t edge = rcvNxt_ + freeRoom();
    const int64_t growth = int32_t(edge - advertised_);
    if (growth >= std::max<int64_t>(mss_, 65536)) out.push_back(bareACK());
    return out;
}

TCPSegment TCPConn::retransmit() {
    const size_t n = std::min<size_t>(size_t(mss_), sndBuf_.size());
    if (n == 0 && finSent_) return build(sndUna_, rcvNxt_, tcpFIN | tcpACK, 0, 0);
    return build(sndUna_, rcvNxt_, tcpACK, 0, n);
}

TCPSegment TCPConn::probe() {
    if (seqLT(sndMax_, sndUna_ + 1)) sndMax_ = sndUna_ + 1;
    return build(sndUna_, rcvNxt_, tcpACK, 0, 1);
}

}  // namespace inet
