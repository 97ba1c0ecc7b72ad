// TCP connections and listeners: the connection record and its states, the
// application's operations, and the constants of the protocol. Input is in
// tcp_input.cpp, segment construction and output in tcp_output.cpp, timers
// and congestion control in tcp_timers.cpp.
//
// Connections are passive: no task belongs to one. Its code runs on the
// task that calls it (an application), on the receive task (segment input)
// or on the timer task. Whatever changes a connection does so under its
// lock `mu_`, queues the segments it produced, and sends them only after
// releasing the lock. The interface's lock and the lock of TCP's table may
// be taken while `mu_` is held, never the other way round.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inet/records/addr.h"
#include "inet/errors.h"
#include "inet/interface.h"
#include "inet/tcp_buffer.h"
#include "inet/tcp.h"
#include "inet/tcp_segment.h"
#include "inet/udp.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "platform/signal.h"
#include "platform/timer.h"

namespace inet {

// Limit of the send buffer (unacknowledged and unsent) and of the receive
// buffer (received and unread).
inline constexpr size_t tcpBuffer = 262144;
// Room of a listener's accept queue, and the limit of queued plus half-open
// connections per listener.
inline constexpr int tcpBacklog = 128;
// Send MSS when the peer announces none.
inline constexpr int tcpDefMSS = 536;
// The smallest send MSS taken from a peer's SYN: a smaller one only makes us
// send more headers than data. Every IPv4 host takes a 576-byte datagram
// (fragmented on the way where a link is smaller, as we never forbid it), so
// 536 bytes of data always reach a peer that keeps the rules.
inline constexpr int tcpMinMSS = 536;
// The window-scale shift we announce and apply to our own windows.
inline constexpr uint8_t tcpShift = 3;
// Initial congestion window in segments.
inline constexpr int tcpInitWnd = 10;
inline constexpr uint16_t tcpMaxWindowField = 65535;
inline constexpr int tcpInitSsthresh = 1 << 30;
// The most out-of-order pieces a connection keeps; later ones are dropped
// and come again with the peer's retransmission.
inline constexpr size_t tcpMaxOOO = 1024;

// A connection sends a challenge (to a reset or a SYN inside the window, or
// an impossible acknowledgement) or answers a segment outside the window
// (a window probe apart) at most once in this time: each answer costs a
// write, and a real peer that lost track needs only one.
inline constexpr platform::Duration tcpInvalidAnswerGap = std::chrono::milliseconds(500);

inline constexpr platform::Duration tcpInitRTO = std::chrono::seconds(1);
inline constexpr platform::Duration tcpMinRTO = std::chrono::milliseconds(200);
inline constexpr platform::Duration tcpMaxRTO = std::chrono::seconds(60);
inline constexpr platform::Duration tcpMinVariation = std::chrono::milliseconds(1);
// Consecutive time-outs allowed while opening, and afterwards.
inline constexpr int tcpSynTries = 5;
inline constexpr int tcpRetries = 8;
inline constexpr platform::Duration tcpDelayAck = std::chrono::milliseconds(40);
// The longest a reader waits for received data that came without PSH.
inline constexpr platform::Duration tcpWakeDelay = std::chrono::milliseconds(40);
inline constexpr platform::Duration tcpTimeWait = std::chrono::seconds(30);
inline constexpr int tcpDupThresh = 3;

enum class TCPState : int {
    Closed = 0,
    SynSent = 1,
    SynReceived = 2,
    Established = 3,
    FinWait1 = 4,
    FinWait2 = 5,
    CloseWait = 6,
    Closing = 7,
    LastAck = 8,
    TimeWait = 9,
};
const char* TCPStateName(TCPState state);

// Finished segments, each one buffer: a frame with room for the Ethernet
// and IPv4 headers in front of the TCP segment (ipFrameRoom bytes).
using TCPSegment = std::vector<uint8_t>;
using TCPSegments = std::vector<TCPSegment>;

// What a write did: the bytes taken into the send buffer, and the error that
// stopped it early (none when every byte was taken).
struct WriteResult {
    size_t N = 0;
    platform::Status Err;
};

// A segment kept out of order: its data (a view of the frame, or a copy when
// that is cheaper to keep) starting at `seq`.
struct OOOSegment {
    uint32_t seq = 0;
    SharedBytes data;
    uint32_t end() const { return seq + uint32_t(data.size()); }
};

struct TCPListener;

struct TCPConn : std::enable_shared_from_this<TCPConn> {
public:
    TCPConn(const TCPConn&) = delete;
    TCPConn& operator=(const TCPConn&) = delete;
    ~TCPConn();

    // Moves received bytes into `b`: their count; the end-of-stream value
    // once the peer's FIN has been read; the connection's error once it has
    // ended and everything was read; ErrClosed after Close. Waits while
    // nothing is there (a zero-length `b` returns 0 at once).
    platform::Result<size_t> Read(std::span<uint8_t> b);
    // Reads begun after this that would wait past `deadline` fail with
    // ErrTimeout instead (they wait without limit unless this is set).
    void SetReadDeadline(platform::MonoTime deadline);
    // Puts all of `p` into the send buffer, waiting for room as needed;
    // returns once the bytes are buffered, not when they are acknowledged.
    WriteResult Write(std::span<const uint8_t> p);
    // The same with a buffer given away: a large one is kept as it is, its
    // bytes copied only into the segments.
    WriteResult Write(std::vector<uint8_t>&& p);
    // Half close: our FIN follows the data already written.
    platform::Status CloseWrite();
    // Closes both directions; with unread received data the peer gets a
    // reset instead of a FIN.
    platform::Status Close();
    // Resets the connection.
    void Abort();
    // After Close or CloseWrite: waits until the peer has acknowledged our
    // FIN, and so everything written before it, or the connection has ended
    // otherwise. False when `deadline` passed first.
    bool WaitDelivered(platform::MonoTime deadline);

    AddrPort LocalAddr() const { return {key_.LocalAddr, key_.LocalPort}; }
    AddrPort RemoteAddr() const { return {key_.RemoteAddr, key_.RemotePort}; }

private:
    friend class TCP;
    friend struct TCPListener;
    friend class TCPTable;
    friend struct StackInspector;

    TCPConn(std::shared_ptr<TCP> tcp, TCPKey k);

    // Write from `p`, whose bytes `owner` (when not null) keeps alive.
    WriteResult write(std::span<const uint8_t> p, const SendBuffer::Chunk* owner);

    // --- connection (tcp.cpp), `mu_` held unless said otherwise ---
    void notify() {
        wakeHeld_ = false;
        changed_.notify_all();
    }
    // Input's notify, given by its caller once `mu_` is released (takeWake
    // with the lock held, wakeWaiters after): a waiter woken while the
    // receive task still holds the lock would at once wait for it again,
    // and the task's unlock would then cost a second wake-up.
    void notifyOnRelease() {
        wakeHeld_ = false;
        wakeOnRelease_ = true;
    }
    bool takeWake() { return std::exchange(wakeOnRelease_, false); }
    void wakeWaiters(bool wake) {
        if (wake) changed_.notify_all();
    }
    // Received data without PSH does not wake a reader at once (the sender
    // has more coming): the wake waits for PSH, a quarter of the buffer, or
    // tcpWakeDelay, whichever comes first.
    void holdWake();
    // Waits for the next notify; false when `deadline` passed first.
    bool wait(std::unique_lock<std::mutex>& lock, platform::MonoTime deadline);
    TCPSegments reset();
    TCPSegments queueFIN();
    void terminate(const platform::Error& e);
    // Queues the segments and sends every queued one in order, from this task
    // unless another task is sending this connection's segments already.
    // Called with `mu_` held through `lock`; returns with it released.
    void sendQueued(std::unique_lock<std::mutex>& lock, TCPSegments segs);
    // The same for timer actions, which must not hold up the timer task
    // with sending (an address resolution may wait seconds): a task of its
    // own sends when nobody else is sending.
    void sendLater(std::unique_lock<std::mutex>& lock, TCPSegments segs);
    // What both begin with: queues the segments and claims the sending,
    // giving the protocol to send through with `sending_` set and the lock
    // still held; null, with the lock released, when another task sends,
    // nothing is queued or the stack is gone.
    std::shared_ptr<TCP> queueAndClaim(std::unique_lock<std::mutex>& lock, TCPSegments segs);
    // The protocol, which holds the stack, or null once the stack is gone;
    // kept by the caller while it works.
    std::shared_ptr<TCP> tcpRef() const { return protocol_.lock(); }

    // --- output (tcp_output.cpp), `mu_` held ---
    TCPSegment build(uint32_t seq, uint32_t ack, uint8_t flags, size_t dataOffset, size_t dataLength,
                     int mssOption = 0, int wscaleOption = -1);
    TCPSegment bareACK() { return build(sndNxt_, rcvNxt_, tcpACK, 0, 0); }
    TCPSegments output();
    TCPSegments windowUpdate();
    TCPSegment synSegment();
    TCPSegment synAck();
    int ourMSS() const;
    // Free room of the receive buffer.
    uint32_t freeRoom() const;
    // The receive window: free room, but never less than already announced.
    uint32_t window() const;

    // --- input (tcp_input.cpp), `mu_` held ---
    void peerOptions(const Segment& seg);
    TCPSegments input(const Segment& seg);
    TCPSegments synSentInput(const Segment& seg);
    bool acceptable(const Segment& seg) const;
    // Whether an answer to a segment that failed a check may go now: true
    // at most once per tcpInvalidAnswerGap, which it starts.
    bool invalidAnswerDue();
    // The acknowledgement lies between what the peer may still be answering
    // (one largest window behind `sndUna_`) and what we have sent.
    bool ackAcceptable(uint32_t ack) const { return seqLE(ack, sndMax_) && seqGE(ack, sndUna_ - maxSndWnd_); }
    // Takes a window the peer announced.
    void peerWindow(uint32_t wnd) {
        sndWnd_ = wnd;
        maxSndWnd_ = std::max(maxSndWnd_, wnd);
    }
    TCPSegments ackInput(const Segment& seg);
    TCPSegments dataInput(const Segment& seg);
    void keepOOO(uint32_t seq, const SharedBytes& data);
    void enterTimeWait();
    // Hands an established passive connection to its listener; false when
    // the listener cannot take it.
    bool handOver();

    // --- timers and congestion control (tcp_timers.cpp), `mu_` held; the
    // timer actions (onRTOTimer, onPersist, onDelayedAck, onTimeWait) take
    // hold of the protocol and `mu_` themselves ---
    void armRTO();
    void stopRTO() { rtoArmed_ = false; }
    bool rtoRunning() const { return rtoArmed_; }
    void onRTOTimer();
    TCPSegments onRTO();
    TCPSegment retransmit();
    void sampleRTT(platform::Duration r);
    void armPersist();
    void onPersist();
    TCPSegment probe();
    void startDelayedAck();
    // The timer of the delayed acknowledgement and of a held wake: it fires
    // at `due` or earlier.
    void armReceiveTimer(platform::MonoTime due, platform::MonoTime now);
    void onDelayedAck();
    void startTimeWait();
    void onTimeWait();
    TCPSegments duplicateAck(const Segment& seg, bool windowChanged);
    TCPSegments newAck(uint32_t acked);
    void stopTimers();
    int64_t flightSize() const { return int64_t(uint32_t(sndMax_ - sndUna_)); }
    // A timer's duration as the stack runs its timers (shortened in tests).
    platform::Duration timerDuration(platform::Duration d) const;
    // The timer in `slot`, made on first use to run `action` on this
    // connection for as long as it exists.
    platform::Timer& timer(std::unique_ptr<platform::Timer>& slot, void (TCPConn::*action)());

    // --- the record ---
    const std::weak_ptr<TCP> protocol_;
    TCP* const tcp_;  // valid while a caller holds tcpRef()
    const TCPKey key_;
    std::shared_ptr<TCPListener> l_;  // the listener while half open

    mutable std::mutex mu_;
    std::condition_variable changed_;
    TCPState state_ = TCPState::Closed;
    std::optional<platform::Error> err_;

    uint32_t iss_ = 0;
    uint32_t sndUna_ = 0;
    uint32_t sndNxt_ = 0;
    uint32_t sndMax_ = 0;
    uint32_t finSeq_ = 0;
    bool finOut_ = false;
    uint32_t sndWnd_ = 0;
    // The largest window the peer has announced.
    uint32_t maxSndWnd_ = 0;
    uint32_t sndWl1_ = 0;
    uint32_t sndWl2_ = 0;
    SendBuffer sndBuf_;
    bool finQueued_ = false;
    bool finSent_ = false;
    int mss_ = tcpDefMSS;
    uint8_t sndShift_ = 0;
    int64_t cwnd_ = 0;
    int64_t ssthresh_ = tcpInitSsthresh;
    int dupAcks_ = 0;
    bool recovering_ = false;
    uint32_t recover_ = 0;
    // A time-out happened and no acknowledgement has passed `recover_` since:
    // duplicate acknowledgements of the data sent before it start no fast
    // retransmission.
    bool recoverAfterRTO_ = false;
    platform::Duration srtt_{0};
    platform::Duration rttvar_{0};
    platform::Duration rto_ = tcpInitRTO;
    bool timing_ = false;
    uint32_t timedSeq_ = 0;
    platform::Time timedAt_{};
    std::unique_ptr<platform::Timer> rtoTimer_;
    bool rtoArmed_ = false;
    // When the retransmission time-out is due, and when the timer fires (it
    // is moved only forward lazily: an early firing starts it again).
    platform::MonoTime rtoDue_{};
    std::optional<platform::MonoTime> rtoTimerDue_;
    int timeouts_ = 0;
    std::unique_ptr<platform::Timer> persist_;
    bool persistArmed_ = false;

    uint32_t irs_ = 0;
    uint32_t rcvNxt_ = 0;
    ReceiveBuffer rcvBuf_;
    uint8_t rcvShift_ = 0;
    std::deque<OOOSegment> ooo_;
    // The sequence number of the peer's FIN, seen out of order.
    std::optional<uint32_t> oooFin_;
    bool finRecvd_ = false;
    int ackPending_ = 0;
    std::unique_ptr<platform::Timer> ackTimer_;
    // When the held-back acknowledgement is due, and when its timer fires
    // (moved lazily, as the retransmission timer).
    platform::MonoTime ackDue_{};
    std::optional<platform::MonoTime> ackTimerDue_;
    // Data arrived that no reader has been woken for yet, and by when one
    // must be; the last input held its wake.
    bool wakeHeld_ = false;
    platform::MonoTime wakeDue_{};
    bool heldThisInput_ = false;
    bool wakeOnRelease_ = false;
    bool readClosed_ = false;
    bool spoken_ = false;
    // When the last answer limited by invalidAnswerDue went out (stack clock).
    std::optional<platform::Time> invalidAnsweredAt_;
    uint32_t advertised_ = 0;
    platform::MonoTime readDeadline_ = platform::forever;
    platform::MonoTime writeDeadln_ = platform::forever;
    std::unique_ptr<platform::Timer> timeWait_;

    // Segments built and not yet handed to the stack, and whether a task is
    // sending them: one sender at a time keeps them in order on the wire.
    TCPSegments outq_;
    bool sending_ = false;
};

struct TCPListener : std::enable_shared_from_this<TCPListener> {
public:
    uint16_t Port() const { return port_; }
    // The next established connection; ErrClosed once the listener is closed.
    platform::Result<std::shared_ptr<TCPConn>> Accept();
    // Stops listening: the port is free at once, connections waiting in the
    // queue and those still opening are reset. Any number of calls.
    platform::Status Close();

private:
    friend class TCP;
    friend struct TCPConn;
    friend class TCPTable;
    friend struct StackInspector;
    TCPListener(std::weak_ptr<TCP> tcp, uint16_t p) : tcp_(std::move(tcp)), port_(p) {}

    const std::weak_ptr<TCP> tcp_;
    const uint16_t port_;
    platform::Queue<std::shared_ptr<TCPConn>> accept_{tcpBacklog};
    // Connections still opening, counted and by name; guarded by the lock
    // of TCP's table.
    int pending_ = 0;
    std::unordered_map<const TCPConn*, std::weak_ptr<TCPConn>> opening_;
    platform::Signal closed_;
    std::once_flag once_;
};

}  // namespace inet
