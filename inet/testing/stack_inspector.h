// A look inside a Stack for tests and the fuzz target: its tables and its
// internal operations.
#pragma once

#include <optional>

#include "inet/inet.h"
#include "inet/tcp.h"
#include "inet/udp.h"

namespace inet {

struct StackInspector {
    static size_t arpSize(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.arp.Size();
    }
    static std::optional<arpEntry> arpFor(Stack& s, IPAddr a) {
        std::lock_guard lock(s.mu);
        const arpEntry* e = s.arp.Peek(a);
        if (e == nullptr) return std::nullopt;
        return *e;
    }
    // Packets sent from input dropped because too many resolutions ran.
    static uint64_t inputDropped(Stack& s) { return s.inputDropped_.load(); }
    static size_t echoSize(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.echo.size();
    }
    static size_t udpSize(Stack& s) { return s.udpEndpoints_.Size(); }
    static uint16_t ipID(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.ipID;
    }
    static void setNextPort(Stack& s, uint16_t p) { s.udpEndpoints_.SetNextPort(p); }
    // Binds every given port to one endpoint, cheaply.
    static void occupy(Stack& s, uint16_t first, uint16_t last, const std::shared_ptr<UDPConn>& c) {
        s.udpEndpoints_.Occupy(first, last, c);
    }
    static size_t queued(UDPConn& c) { return c.in.Size(); }
    // The filter's per-packet checks, as IPv4 calls them.
    static platform::Status egress(Stack& s, IPAddr dst, uint8_t proto, std::span<const uint8_t> payload) {
        return s.filter_.Egress(dst, proto, payload);
    }
    static bool ingress(Stack& s, IPAddr src, uint8_t proto, std::span<const uint8_t> payload) {
        std::optional<IPAddr> local;
        if (auto c = s.Config(); c.Addr) local = c.Addr->Addr;
        return s.filter_.Ingress(src, local, proto, payload);
    }
    static size_t flowCount(Stack& s) { return s.filter_.FlowCount(); }

    static platform::Status sendFrame(Stack& s, const HardwareAddr& dst, uint16_t type,
                                      std::span<const uint8_t> payload) {
        return s.sendFrame(dst, type, payload);
    }
    static platform::Status sendIPFrom(Stack& s, std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                       std::span<const uint8_t> payload) {
        return s.sendIPFrom(src, dst, proto, payload);
    }
    static platform::Status sendUDP(Stack& s, std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst,
                                    uint16_t dstPort, std::span<const uint8_t> payload) {
        return s.sendUDP(src, srcPort, dst, dstPort, payload);
    }
    static void sendICMPError(Stack& s, IPAddr dst, uint8_t type, uint8_t code, std::span<const uint8_t> packet) {
        s.sendICMPError(dst, type, code, packet);
    }
    static platform::Result<HardwareAddr> resolve(Stack& s, IPAddr a) { return s.resolve(a); }
    // Every address learned from now on stays valid for `d` (0: the usual
    // lifetime).
    static void setARPLifetime(Stack& s, platform::Duration d) { s.arpLifetimeNanos = d.count(); }

    // TCP.
    static size_t tcpSize(Stack& s) { return s.tcpTable_.Size(); }
    static size_t listenerSize(Stack& s) { return s.tcpTable_.ListenerCount(); }
    static std::vector<std::shared_ptr<TCPConn>> tcpConns(Stack& s) { return s.tcpTable_.Conns(); }
    // Gives every port of [first, last] to the listener, cheaply, and back.
    static void occupyTCP(Stack& s, uint16_t first, uint16_t last, const std::shared_ptr<TCPListener>& l) {
        s.tcpTable_.Occupy(first, last, l);
    }
    static void freeTCP(Stack& s, uint16_t first, uint16_t last) { s.tcpTable_.Free(first, last); }
    static int pending(Stack& s, TCPListener& l) { return s.tcpTable_.Pending(l); }
    static size_t queued(TCPListener& l) { return l.accept.Size(); }
    static void setTCPNextPort(Stack& s, uint16_t p) { s.tcpTable_.SetNextPort(p); }
    // Every TCP timer started from now on runs for `scale` times its length;
    // time-wait, when given, lasts `timeWait` instead.
    static void setTCPTimers(Stack& s, double scale, std::optional<platform::Duration> timeWait = std::nullopt) {
        s.tcpTimerScale = scale;
        s.tcpTimeWaitNanos = timeWait ? timeWait->count() : 0;
    }

    // A copy of a connection's state.
    struct tcpView {
        int state = 0;
        std::optional<platform::Error> err;
        uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0;
        uint32_t irs = 0, rcvNxt = 0, advertised = 0;
        int mss = 0;
        uint8_t sndShift = 0, rcvShift = 0;
        int64_t cwnd = 0, ssthresh = 0;
        int dupAcks = 0, timeouts = 0, ackPending = 0;
        bool recovering = false, finRecvd = false, rtoArmed = false, persistArmed = false, wakeHeld = false;
        uint32_t recover = 0;
        platform::Duration srtt{}, rttvar{}, rto{};
        size_t unsent = 0, buffered = 0, unread = 0, oooPieces = 0;
    };
    static tcpView view(TCPConn& c) {
        std::lock_guard lock(c.mu);
        return viewLocked(c);
    }
    // Waits until `pred` holds for the connection's state, woken by its
    // changes; false when `timeout` passes first.
    template <class P>
    static bool waitFor(TCPConn& c, P pred, platform::Duration timeout = std::chrono::seconds(10)) {
        const platform::MonoTime deadline = platform::After(timeout);
        std::unique_lock lock(c.mu);
        while (!pred(viewLocked(c))) {
            if (c.changed.wait_until(lock, deadline) == std::cv_status::timeout) return pred(viewLocked(c));
        }
        return true;
    }
    // Sets the round-trip estimate as if measured.
    static void setRTO(TCPConn& c, platform::Duration rto) {
        std::lock_guard lock(c.mu);
        c.rto = rto;
    }
    // Runs one of a connection's timer actions now, as if its timer had
    // fired: 0 retransmission, 1 persist, 2 delayed acknowledgement, 3
    // time-wait. Each does nothing when its timer is not wanted.
    static void fireTCPTimer(TCPConn& c, int which) {
        switch (which) {
        case 0: {
            {
                std::lock_guard lock(c.mu);
                c.rtoDue = platform::MonoTime{};
            }
            c.onRTOTimer();
            break;
        }
        case 1:
            c.onPersist();
            break;
        case 2:
            c.onDelayedAck();
            break;
        default:
            c.onTimeWait();
            break;
        }
    }
    // The first broken invariant of a connection's record, or empty text.
    static std::string tcpInvariant(TCPConn& c) {
        std::lock_guard lock(c.mu);
        if (c.state < tcpClosed || c.state > tcpTimeWaitState) return "a state out of range";
        if (!seqLE(c.sndUna, c.sndNxt) || !seqLE(c.sndNxt, c.sndMax)) return "send sequence numbers out of order";
        if (uint32_t(c.sndMax - c.sndUna) > c.sndBuf.size() + 2) return "more in flight than buffered";
        if (c.sndBuf.size() > tcpBuffer) return "send buffer beyond its limit";
        if (c.rcvBuf.size() > tcpBuffer) return "receive buffer beyond its limit";
        if (c.ooo.size() > tcpMaxOOO) return "too many out-of-order pieces";
        uint32_t at = c.rcvNxt + 1;
        for (const oooSeg& o : c.ooo) {
            if (o.data.size() == 0) return "an empty out-of-order piece";
            if (seqLT(o.seq, at)) return "out-of-order pieces overlap, or one starts at rcvNxt";
            if (seqGT(o.end(), c.rcvNxt + uint32_t(tcpBuffer))) return "an out-of-order piece beyond the buffer";
            at = o.end();
        }
        if (c.state >= tcpEstablished && c.cwnd < c.mss) return "a congestion window below one segment";
        if (c.mss < 1 || c.mss > 65535) return "a segment size out of range";
        if (c.rto < tcpMinRTO || c.rto > tcpMaxRTO) return "a time-out out of range";
        if (!c.readClosed && c.state != tcpClosed && !seqGE(c.rcvNxt + c.window(), c.advertised))
            return "the window shrank";
        return "";
    }
    static uint8_t rcvShift(TCPConn& c) {
        std::lock_guard lock(c.mu);
        return c.rcvShift;
    }

private:
    static tcpView viewLocked(TCPConn& c) {
        tcpView v;
        v.state = c.state;
        v.err = c.err;
        v.iss = c.iss;
        v.sndUna = c.sndUna;
        v.sndNxt = c.sndNxt;
        v.sndMax = c.sndMax;
        v.sndWnd = c.sndWnd;
        v.irs = c.irs;
        v.rcvNxt = c.rcvNxt;
        v.advertised = c.advertised;
        v.mss = c.mss;
        v.sndShift = c.sndShift;
        v.rcvShift = c.rcvShift;
        v.cwnd = c.cwnd;
        v.ssthresh = c.ssthresh;
        v.dupAcks = c.dupAcks;
        v.timeouts = c.timeouts;
        v.ackPending = c.ackPending;
        v.recovering = c.recovering;
        v.finRecvd = c.finRecvd;
        v.rtoArmed = c.rtoArmed;
        v.persistArmed = c.persistArmed;
        v.wakeHeld = c.wakeHeld;
        v.recover = c.recover;
        v.srtt = c.srtt;
        v.rttvar = c.rttvar;
        v.rto = c.rto;
        v.buffered = c.sndBuf.size();
        v.unsent = c.sndBuf.size() - std::min<size_t>(c.sndBuf.size(), uint32_t(c.sndNxt - c.sndUna));
        v.unread = c.rcvBuf.size();
        v.oooPieces = c.ooo.size();
        return v;
    }
};

}  // namespace inet
