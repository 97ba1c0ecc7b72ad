/*
 * Waits for a socket by receiving its next message, then serves the following read from memory.
 * WaitByReading parks the message, with the descriptors that came along, in one process-wide store
 * keyed by descriptor number; ReadHeld takes it out and passes it through FinishRead, which hands
 * the descriptors to the reader or closes them. ForgetChannel must run before a descriptor is
 * closed, since it empties the queue and advances a generation number that tells a wait still in
 * progress that its message no longer belongs to that descriptor.
 */
#include "host/kernel/read_ahead.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/kernel/codes.h"
#include "host/kernel/descriptors.h"
#include "host/kernel/device_table.h"

namespace host::kernel {
namespace {

constexpr int64_t SigReadable = 1;
constexpr int64_t SigPeerClosed = 4;

// Larger than any message a channel can carry at Linux's default socket
// buffer limits; a larger one is held as "truncated" and fails its read.
constexpr size_t ReadAheadBuffer = 256 * 1024;

struct Held {
    std::vector<uint8_t> bytes;  // the message, up to ReadAheadBuffer bytes
    uint64_t length = 0;         // its real length
    bool truncated = false;
    // Raw numbers owned by the message: destroying a Held closes nothing, so whoever takes it out
    // must close them or pass them on.
    std::vector<int> fds;
    bool handlesTruncated = false;
};

void closeAll(const int* fds, size_t count) {
    for (size_t i = 0; i < count; i++) close(fds[i]);
}

class HeldMessages {
public:
    bool Holds(int fd) {
        // An empty store is recognised by the atomic count alone, so the common case takes no
        // lock.
        if (count_.load(std::memory_order_acquire) == 0) return false;
        std::lock_guard lock(mu_);
        return held_.contains(fd);
    }

    bool Take(int fd, Held& out) {
        if (count_.load(std::memory_order_acquire) == 0) return false;
        std::lock_guard lock(mu_);
        auto it = held_.find(fd);
        if (it == held_.end()) return false;
        out = std::move(it->second.front());
        it->second.pop_front();
        // Erasing an emptied queue keeps the rule that an entry in held_ has at least one message,
        // which Holds and front() rely on.
        if (it->second.empty()) held_.erase(it);
        count_.fetch_sub(1, std::memory_order_release);
        return true;
    }

    // The generation of fd: it changes whenever fd is closed or given away.
    uint64_t Generation(int fd) {
        std::lock_guard lock(mu_);
        auto it = generation_.find(fd);
        return it == generation_.end() ? 0 : it->second;
    }

    // Keeps a message read during a wait, unless fd changed meanwhile.
    bool Keep(int fd, uint64_t generation, Held message) {
        std::lock_guard lock(mu_);
        auto it = generation_.find(fd);
        // A missing entry counts as 0, as in Generation. A wait that began at 0 is refused once
        // Forget has raised the number to 1.
        if ((it == generation_.end() ? 0 : it->second) != generation) return false;
        held_[fd].push_back(std::move(message));
        count_.fetch_add(1, std::memory_order_release);
        return true;
    }

    void Forget(int fd) {
        std::deque<Held> dropped;
        {
            std::lock_guard lock(mu_);
            // Advances even when nothing is held, because a wait may be blocked in recvmsg.
            // Entries stay in the map, so a reused number continues the count.
            generation_[fd]++;
            auto it = held_.find(fd);
            if (it != held_.end()) {
                dropped = std::move(it->second);
                count_.fetch_sub(dropped.size(), std::memory_order_release);
                held_.erase(it);
            }
        }
        // The closing system calls run after the lock is released, so other channels are not held
        // up.
        for (Held& h : dropped) closeAll(h.fds.data(), h.fds.size());
    }

private:
    std::mutex mu_;
    std::unordered_map<int, std::deque<Held>> held_;
    std::unordered_map<int, uint64_t> generation_;
    std::atomic<size_t> count_{0};
};

HeldMessages& held() {
    static HeldMessages h;
    return h;
}

uint8_t* threadBuffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new uint8_t[ReadAheadBuffer]);
    return buffer.get();
}

}  // namespace

// Owns fds from the start: they are closed on failure. The count must not exceed
// MaxHandlesPerMessage, the size of the local array. Two handles and 10 bytes give (2 << 32) | 10
// = 8589934602.
int64_t FinishRead(uint64_t length, uint64_t bufLen, bool truncated, int* fds, size_t count,
                   bool handlesTruncated, uint64_t handlesAddr, uint64_t handleCapacity) {
    if (length > bufLen || truncated || handlesTruncated || count > handleCapacity) {
        closeAll(fds, count);
        return ErrBufferTooSmall;
    }
    uint32_t handles[MaxHandlesPerMessage];
    for (size_t i = 0; i < count; i++) {
        fds[i] = AboveStdio(fds[i]);
        if (fds[i] < 0) {
            // Entries up to i carry their new numbers and later ones their original numbers, so
            // one pass closes them all and skips the failed one.
            for (size_t j = 0; j < count; j++) {
                if (fds[j] >= 0) close(fds[j]);
            }
            return ErrLimit;
        }
        handles[i] = static_cast<uint32_t>(fds[i]);
    }
    if (count > 0) std::memcpy(reinterpret_cast<void*>(handlesAddr), handles, count * sizeof(uint32_t));
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | length);
}

bool HoldsMessage(int fd) { return held().Holds(fd); }

bool ReadHeld(int fd, uint64_t bufAddr, uint64_t bufLen, uint64_t handlesAddr, uint64_t handleCapacity,
              int64_t& result) {
    Held h;
    // The message leaves the store here, so a read that then fails for lack of room has still
    // consumed it.
    if (!held().Take(fd, h)) return false;
    if (h.length <= bufLen && !h.bytes.empty()) {
        std::memcpy(reinterpret_cast<void*>(bufAddr), h.bytes.data(), h.bytes.size());
    }
    result = FinishRead(h.length, bufLen, h.truncated, h.fds.data(), h.fds.size(), h.handlesTruncated,
                        handlesAddr, handleCapacity);
    return true;
}

void ForgetChannel(int fd) { held().Forget(fd); }

int64_t WaitByReading(int fd) {
    if (FindDevice(fd)) return NotReadAhead;
    if (HoldsMessage(fd)) return SigReadable;
    // Taken before blocking, so that a Forget during the receive makes Keep refuse the message.
    const uint64_t generation = held().Generation(fd);

    uint8_t* buffer = threadBuffer();
    iovec iov{buffer, ReadAheadBuffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(MaxHandlesPerMessage * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = CMSG_LEN(MaxHandlesPerMessage * sizeof(int));

    ssize_t n;
    do {
        // MSG_TRUNC makes n the real length even beyond the buffer: a 300000-byte message gives
        // length 300000, while only 262144 bytes are kept.
        n = recvmsg(fd, &msg, MSG_TRUNC | MSG_CMSG_CLOEXEC);  // blocks: this is the wait
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EBADF) return ErrBadHandle;
        return NotReadAhead;  // not a blocking socket: let ppoll wait
    }

    Held h;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // With a 16-byte header, a cmsg_len of 28 means (28 - 16) / 4 = 3 descriptors.
        size_t inThis = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < inThis; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            h.fds.push_back(got);
        }
    }
    h.handlesTruncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    if (n == 0 && h.fds.empty() && !h.handlesTruncated) {
        return SigReadable | SigPeerClosed;  // end of stream: it stays, nothing to keep
    }
    h.length = static_cast<uint64_t>(n);
    h.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    h.bytes.assign(buffer, buffer + std::min<uint64_t>(h.length, ReadAheadBuffer));
    // Keep consumes h even when it refuses, so the numbers are copied first to remain closable.
    std::vector<int> fds = h.fds;
    if (!held().Keep(fd, generation, std::move(h))) {
        closeAll(fds.data(), fds.size());  // the handle was closed while we waited
        return ErrCancelled;
    }
    return SigReadable;
}

}  // namespace host::kernel
