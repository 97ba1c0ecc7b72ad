// A look inside a Stack for tests and the fuzz target: its tables and its
// internal operations.
#pragma once

#include <optional>

#include "inet/inet.h"
#include "inet/tcp_conn.h"
#include "inet/udp.h"

namespace inet {

struct StackInspector {
    static size_t ARPSize(Stack& s) {
        std::lock_guard lock(s.iface_.mu_);
        return s.iface_.arp_.Size();
    }
    // The entry is copied while the interface's mutex is held, so the caller never keeps a pointer
    // into a table that may change once the lock is gone.
    static std::optional<ARPEntry> ARPFor(Stack& s, IPAddr a) {
        std::lock_guard lock(s.iface_.mu_);
        const ARPEntry* e = s.iface_.arp_.Peek(a);
        if (e == nullptr) return std::nullopt;
        return *e;
    }
    // Packets sent from input dropped because too many resolutions ran.
    static uint64_t InputDropped(Stack& s) { return s.iface_.InputDropped(); }
    static size_t EchoSize(Stack& s) {
        // The echo table is guarded by the mutex of icmp_, not by the interface's mutex that the
        // ARP readers take.
        std::lock_guard lock(s.icmp_.mu_);
        return s.icmp_.echo_.size();
    }
    static size_t UDPSize(Stack& s) { return s.udp_.endpoints_.Size(); }
    static uint16_t ipID(Stack& s) {
        std::lock_guard lock(s.iface_.mu_);
        return s.iface_.ipID_;
    }
    static void SetNextPort(Stack& s, uint16_t p) { s.udp_.endpoints_.SetNextPort(p); }
    // Binds every given port to one endpoint, cheaply.
    static void Occupy(Stack& s, uint16_t first, uint16_t last, const std::shared_ptr<UDPConn>& c) {
        s.udp_.endpoints_.Occupy(first, last, c);
    }
    static size_t Queued(UDPConn& c) { return c.in_.Size(); }
    // The filter's per-packet checks, as IPv4 calls them.
    static platform::Status egress(Stack& s, IPAddr dst, uint8_t proto, std::span<const uint8_t> payload) {
        return s.iface_.filter_.Egress(dst, proto, payload);
    }
    static bool ingress(Stack& s, IPAddr src, uint8_t proto, std::span<const uint8_t> payload) {
        std::optional<IPAddr> local;
        // Takes the local address from the stack's current configuration; while none is
        // configured, the filter is asked with an empty local address.
        if (auto c = s.Config(); c.Addr) local = c.Addr->Addr;
        return s.iface_.filter_.Ingress(src, local, proto, payload);
    }
    static size_t FlowCount(Stack& s) { return s.iface_.filter_.FlowCount(); }

    static platform::Status sendFrame(Stack& s, const HardwareAddr& dst, uint16_t type,
                                      std::span<const uint8_t> payload) {
        return s.iface_.sendFrame(dst, type, payload);
    }
    static platform::Status sendIPFrom(Stack& s, std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                       std::span<const uint8_t> payload) {
        return s.iface_.SendIPFrom(src, dst, proto, payload);
    }
    static platform::Status sendUDP(Stack& s, std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst,
                                    uint16_t dstPort, std::span<const uint8_t> payload) {
        return s.udp_.Send(src, srcPort, dst, dstPort, payload);
    }
    static void sendICMPError(Stack& s, IPAddr dst, uint8_t type, uint8_t code, std::span<const uint8_t> packet) {
        s.icmp_.SendError(dst, type, code, packet);
    }
    static platform::Result<HardwareAddr> resolve(Stack& s, IPAddr a) { return s.iface_.resolve(a); }
    // Every address learned from now on stays valid for `d` (0: the usual
    // lifetime).
    static void SetARPLifetime(Stack& s, platform::Duration d) { s.iface_.arpLifetimeNanos_ = d.count(); }

    // TCP.
    static size_t TCPSize(Stack& s) { return s.tcp_.table_.Size(); }
    static size_t ListenerSize(Stack& s) { return s.tcp_.table_.ListenerCount(); }
    static std::vector<std::shared_ptr<TCPConn>> TCPConns(Stack& s) { return s.tcp_.table_.Conns(); }
    // Gives every port of [first, last] to the listener, cheaply, and back.
    static void OccupyTCP(Stack& s, uint16_t first, uint16_t last, const std::shared_ptr<TCPListener>& l) {
        s.tcp_.table_.Occupy(first, last, l);
    }
    static void FreeTCP(Stack& s, uint16_t first, uint16_t last) { s.tcp_.table_.Free(first, last); }
    // Asks the connection table about this listener, whereas Queued below reads the size of the
    // listener's own accept queue.
    static int pending(Stack& s, TCPListener& l) { return s.tcp_.table_.Pending(l); }
    static size_t Queued(TCPListener& l) { return l.accept_.Size(); }
    static void SetTCPNextPort(Stack& s, uint16_t p) { s.tcp_.table_.SetNextPort(p); }
    // Every TCP timer started from now on runs for `scale` times its length;
    // time-wait, when given, lasts `timeWait` instead.
    static void SetTCPTimers(Stack& s, double scale, std::optional<platform::Duration> timeWait = std::nullopt) {
        s.tcp_.setTimers(scale, timeWait);
    }

    // A copy of a connection's state.
    struct TCPView {
        TCPState state = TCPState::Closed;
        std::optional<platform::Error> err;
        // Sequence numbers wrap at 2^32, so compare them with seqLT and its kin or by unsigned
        // difference, not with a plain less-than.
        uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0;
        uint32_t irs = 0, rcvNxt = 0, advertised = 0;
        int mss = 0;
        uint8_t sndShift = 0, rcvShift = 0;
        int64_t cwnd = 0, ssthresh = 0;
        int dupAcks = 0, timeouts = 0, ackPending = 0;
        bool recovering = false, finRecvd = false, rtoArmed = false, persistArmed = false, WakeHeld = false;
        uint32_t recover = 0;
        platform::Duration srtt{}, rttvar{}, rto{};
        // Buffered counts the whole send buffer, Unsent the part of it past sndNxt, Unread the
        // bytes in the receive buffer; OooPieces counts segments, not bytes.
        size_t Unsent = 0, Buffered = 0, Unread = 0, OooPieces = 0;
    };
    static TCPView View(TCPConn& c) {
        std::lock_guard lock(c.mu_);
        return viewLocked(c);
    }
    // Waits until `pred` holds for the connection's state, woken by its
    // changes; false when `timeout` passes first.
    template <class P>
    static bool WaitFor(TCPConn& c, P pred, platform::Duration timeout = std::chrono::seconds(10)) {
        // The deadline is fixed once, so wake-ups that leave the predicate false do not lengthen
        // the total wait.
        const platform::MonoTime deadline = platform::After(timeout);
        std::unique_lock lock(c.mu_);
        // The predicate runs with the connection's mutex held: it should judge the view it is
        // given and not call View, which locks the same mutex.
        while (!pred(viewLocked(c))) {
            // The state may have changed just as the time ran out, so the predicate gets a last
            // look under the lock before the wait counts as failed.
            if (c.changed_.wait_until(lock, deadline) == std::cv_status::timeout) return pred(viewLocked(c));
        }
        return true;
    }
    // Sets the round-trip estimate as if measured.
    static void SetRTO(TCPConn& c, platform::Duration rto) {
        std::lock_guard lock(c.mu_);
        // Only the time-out itself is replaced; srtt_ and rttvar_ keep their values. TCPInvariant
        // reports a value outside tcpMinRTO to tcpMaxRTO.
        c.rto_ = rto;
    }
    // Runs one of a connection's timer actions now, as if its timer had
    // fired: 0 retransmission, 1 persist, 2 delayed acknowledgement, 3
    // time-wait. Each does nothing when its timer is not wanted.
    static void FireTCPTimer(TCPConn& c, int which) {
        switch (which) {
        case 0: {
            {
                std::lock_guard lock(c.mu_);
                // A default time point lies in the past, so the retransmission counts as due. The
                // inner block gives up the mutex before the handler is called.
                c.rtoDue_ = platform::MonoTime{};
            }
            c.onRTOTimer();
            break;
        }
        case 1:
            // No due time is moved here, unlike in cases 0 and 2.
            c.onPersist();
            break;
        case 2: {
            {
                // Due now: the acknowledgement and the held wake alike.
                std::lock_guard lock(c.mu_);
                c.ackDue_ = platform::MonoTime{};
                c.wakeDue_ = platform::MonoTime{};
            }
            c.onDelayedAck();
            break;
        }
        // Any number other than 0, 1 or 2 ends up here, not just 3.
        default:
            c.onTimeWait();
            break;
        }
    }
    // The first broken invariant of a connection's record, or empty text.
    static std::string TCPInvariant(TCPConn& c) {
        // One lock spans all the checks, so they judge a single consistent state. The order
        // matters too: later checks build on what earlier ones established.
        std::lock_guard lock(c.mu_);
        // Relies on Closed being the lowest enumerator and TimeWait the highest; a new state must
        // be placed between them.
        if (c.state_ < TCPState::Closed || c.state_ > TCPState::TimeWait) return "a state out of range";
        if (!seqLE(c.sndUna_, c.sndNxt_) || !seqLE(c.sndNxt_, c.sndMax_)) return "send sequence numbers out of order";
        // SYN and FIN each take a sequence number but no buffer byte, hence the 2 to spare: 100
        // buffered bytes and a FIN make 101 in flight. The unsigned difference survives wrapping:
        // 0x10 - 0xfffffff0 is 32.
        if (uint32_t(c.sndMax_ - c.sndUna_) > c.sndBuf_.size() + 2) return "more in flight than buffered";
        if (c.sndBuf_.size() > tcpBuffer) return "send buffer beyond its limit";
        if (c.rcvBuf_.size() > tcpBuffer) return "receive buffer beyond its limit";
        if (c.ooo_.size() > tcpMaxOOO) return "too many out-of-order pieces";
        // A piece starting at rcvNxt itself would be in order and not belong in this list, so with
        // rcvNxt 100 the first may start at 101 at the earliest.
        uint32_t at = c.rcvNxt_ + 1;
        for (const OOOSegment& o : c.ooo_) {
            if (o.data.size() == 0) return "an empty out-of-order piece";
            if (seqLT(o.seq, at)) return "out-of-order pieces overlap, or one starts at rcvNxt";
            // The limit is counted from rcvNxt over the full buffer size, without subtracting
            // unread bytes; a piece may end exactly on it.
            if (seqGT(o.end(), c.rcvNxt_ + uint32_t(tcpBuffer))) return "an out-of-order piece beyond the buffer";
            // The next piece may touch this one but not reach into it: after 110 to 120, a start
            // at 120 passes and one at 115 fails. This also forces ascending order.
            at = o.end();
        }
        // Compares states by enumerator order, so those before Established are exempt.
        if (c.state_ >= TCPState::Established && c.cwnd_ < c.mss_) return "a congestion window below one segment";
        if (c.mss_ < 1 || c.mss_ > 65535) return "a segment size out of range";
        if (c.rto_ < tcpMinRTO || c.rto_ > tcpMaxRTO) return "a time-out out of range";
        // advertised_ is the right edge of the window already promised to the peer, and a receiver
        // should not take it back: with rcvNxt 1000 and an edge of 5000, window() must still be at
        // least 4000. The check is dropped once reading is closed or the connection is Closed.
        if (!c.readClosed_ && c.state_ != TCPState::Closed && !seqGE(c.rcvNxt_ + c.window(), c.advertised_))
            return "the window shrank";
        return "";
    }
    static uint8_t rcvShift(TCPConn& c) {
        std::lock_guard lock(c.mu_);
        return c.rcvShift_;
    }

private:
    // The caller must hold the connection's mutex, as View and WaitFor do; otherwise the copied
    // fields could come from different moments.
    static TCPView viewLocked(TCPConn& c) {
        TCPView v;
        v.state = c.state_;
        v.err = c.err_;
        v.iss = c.iss_;
        v.sndUna = c.sndUna_;
        v.sndNxt = c.sndNxt_;
        v.sndMax = c.sndMax_;
        v.sndWnd = c.sndWnd_;
        v.irs = c.irs_;
        v.rcvNxt = c.rcvNxt_;
        v.advertised = c.advertised_;
        v.mss = c.mss_;
        v.sndShift = c.sndShift_;
        v.rcvShift = c.rcvShift_;
        v.cwnd = c.cwnd_;
        v.ssthresh = c.ssthresh_;
        v.dupAcks = c.dupAcks_;
        v.timeouts = c.timeouts_;
        v.ackPending = c.ackPending_;
        v.recovering = c.recovering_;
        v.finRecvd = c.finRecvd_;
        v.rtoArmed = c.rtoArmed_;
        v.persistArmed = c.persistArmed_;
        v.WakeHeld = c.wakeHeld_;
        v.recover = c.recover_;
        v.srtt = c.srtt_;
        v.rttvar = c.rttvar_;
        v.rto = c.rto_;
        v.Buffered = c.sndBuf_.size();
        // Buffered bytes less those between sndUna and sndNxt: 1000 buffered with 400 in flight
        // leave 600. The minimum matters when a SYN or FIN is in flight: 1001 against 1000
        // buffered gives 0 instead of wrapping to a huge size.
        v.Unsent = c.sndBuf_.size() - std::min<size_t>(c.sndBuf_.size(), uint32_t(c.sndNxt_ - c.sndUna_));
        v.Unread = c.rcvBuf_.size();
        v.OooPieces = c.ooo_.size();
        return v;
    }
};

}  // namespace inet
