#include "host/kernel/transmit_ring.h"

#include <unistd.h>

#include <cstring>

#include "host/kernel/codes.h"

namespace host::kernel {

TransmitRing::TransmitRing(int fd, size_t frameSize, size_t slots)
    : fd_(fd), frameSize_(frameSize), bytes_(frameSize * slots), lengths_(slots) {
    writer_ = std::thread([this] { write(); });
}

TransmitRing::~TransmitRing() { Stop(); }

int64_t TransmitRing::Send(std::span<const uint8_t> frame) {
    if (frame.size() > frameSize_) return ErrInvalidArgs;
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = now - lastSend_ > quietGap && head_ == tail_ && !writingNow_;
    lastSend_ = now;
    if (stopping_) return ErrBadHandle;
    if (quiet) return writeNow(lock, frame);
    room_.wait(lock, [&] { return stopping_ || tail_ - head_ < lengths_.size(); });
    if (stopping_) return ErrBadHandle;
    std::memcpy(slot(tail_).data(), frame.data(), frame.size());
    lengths_[tail_ % lengths_.size()] = uint32_t(frame.size());
    tail_++;
    // A busy writer finds the frame on its next round without a wake-up.
    const bool wake = writerIdle_ && !writingNow_;
    lock.unlock();
    if (wake) queued_.notify_one();
    return 0;
}

// The first frame after a quiet spell is written at once on the sender's
// thread: waking the writer from its sleep would take longer than the write
// (a ping answered through the ring took twice as long). Frames sent
// meanwhile queue, and the writer takes them only after this one.
int64_t TransmitRing::writeNow(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> frame) {
    writingNow_ = true;
    lock.unlock();
    // A frame the device refuses is lost, as on a wire.
    [[maybe_unused]] ssize_t written = ::write(fd_, frame.data(), frame.size());
    lock.lock();
    writingNow_ = false;
    const bool wake = head_ != tail_ && writerIdle_;
    lock.unlock();
    if (wake) queued_.notify_one();
    room_.notify_all();  // Stop waits for this write to end
    return 0;
}

void TransmitRing::Stop() {
    std::call_once(stopped_, [&] {
        {
            std::unique_lock lock(mu_);
            stopping_ = true;
            room_.wait(lock, [&] { return !writingNow_; });
        }
        queued_.notify_one();
        room_.notify_all();
        writer_.join();
    });
}

// Writes every frame queued since its last round, outside the lock; the
// slots it writes from are not free until head_ moves past them.
void TransmitRing::write() {
    std::unique_lock lock(mu_);
    for (;;) {
        writerIdle_ = true;
        queued_.wait(lock, [&] { return stopping_ || (head_ != tail_ && !writingNow_); });
        writerIdle_ = false;
        if (stopping_) return;
        const uint64_t end = tail_;
        lock.unlock();
        for (uint64_t n = head_; n != end; n++) {
            // A frame the device refuses is lost, as on a wire.
            [[maybe_unused]] ssize_t written = ::write(fd_, slot(n).data(), lengths_[n % lengths_.size()]);
        }
        lock.lock();
        const bool wasFull = tail_ - head_ == lengths_.size();
        head_ = end;
        if (wasFull) room_.notify_all();
    }
}

}  // namespace host::kernel
