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
    room_.wait(lock, [&] { return stopping_ || tail_ - head_ < lengths_.size(); });
    if (stopping_) return ErrBadHandle;
    std::memcpy(slot(tail_).data(), frame.data(), frame.size());
    lengths_[tail_ % lengths_.size()] = uint16_t(frame.size());
    tail_++;
    // A busy writer finds the frame on its next round without a wake-up.
    const bool wake = writerIdle_;
    lock.unlock();
    if (wake) queued_.notify_one();
    return 0;
}

void TransmitRing::Stop() {
    std::call_once(stopped_, [&] {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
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
        queued_.wait(lock, [&] { return stopping_ || head_ != tail_; });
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
