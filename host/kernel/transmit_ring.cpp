#include "host/kernel/transmit_ring.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cstring>

#include "host/kernel/codes.h"
#include "host/kernel/device.h"
#include "host/kernel/tap_offload.h"

namespace host::kernel {

TransmitRing::TransmitRing(int fd, size_t frameSize, size_t slots, bool offloads)
    : fd_(fd), frameSize_(frameSize), offloads_(offloads), bytes_(frameSize * slots), lengths_(slots) {
    writer_ = std::thread([this] { write(); });
}

TransmitRing::~TransmitRing() { Stop(); }

int64_t TransmitRing::Send(std::span<const uint8_t> frame, bool wakeWriter) {
    if (frame.size() > frameSize_) return ErrInvalidArgs;
    std::unique_lock lock(mu_);
    if (stopping_) return ErrBadHandle;
    // Only a frame that finds nothing queued or being written can end a
    // quiet spell: a frame behind others does not read the clock.
    if (head_ == tail_ && !writingNow_) {
        const auto now = std::chrono::steady_clock::now();
        const bool quiet = now - lastActive_ > quietGap;
        lastActive_ = now;
        if (quiet) return writeNow(lock, frame);
    }
    // A full ring of frames queued without a wake needs the writer now.
    if (tail_ - head_ == lengths_.size() && writerIdle_ && !writingNow_) notifyWriter();
    room_.wait(lock, [&] { return stopping_ || tail_ - head_ < lengths_.size(); });
    if (stopping_) return ErrBadHandle;
    std::memcpy(slot(tail_).data(), frame.data(), frame.size());
    lengths_[tail_ % lengths_.size()] = uint32_t(frame.size());
    tail_++;
    // A busy writer finds the frame on its next round without a wake-up.
    const bool wake = wakeWriter && writerIdle_ && !writingNow_;
    lock.unlock();
    if (wake) notifyWriter();
    return 0;
}

void TransmitRing::notifyWriter() {
    CountWriterWake();
    queued_.notify_one();
}

void TransmitRing::Wake() {
    std::unique_lock lock(mu_);
    const bool wake = head_ != tail_ && writerIdle_ && !writingNow_;
    lock.unlock();
    if (wake) notifyWriter();
}

// The first frame after a quiet spell is written at once on the sender's
// thread: waking the writer from its sleep would take longer than the write
// (a ping answered through the ring took twice as long). Frames sent
// meanwhile queue, and the writer takes them only after this one.
int64_t TransmitRing::writeNow(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> frame) {
    writingNow_ = true;
    lock.unlock();
    writeOut(std::span(&frame, 1));
    lock.lock();
    writingNow_ = false;
    const bool wake = head_ != tail_ && writerIdle_;
    lock.unlock();
    if (wake) notifyWriter();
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
        std::array<std::span<const uint8_t>, maxRun> frames;
        for (uint64_t n = head_; n != end;) {
            const size_t count = size_t(std::min<uint64_t>(end - n, frames.size()));
            for (size_t i = 0; i < count; i++) frames[i] = slot(n + i).first(lengths_[(n + i) % lengths_.size()]);
            n += writeOut(std::span(frames).first(count));
        }
        const auto written = std::chrono::steady_clock::now();
        lock.lock();
        lastActive_ = written;
        const bool wasFull = tail_ - head_ == lengths_.size();
        head_ = end;
        if (wasFull) room_.notify_all();
    }
}

size_t TransmitRing::writeOut(std::span<const std::span<const uint8_t>> frames) {
    CountDeviceWrite();
    // A frame the device refuses is lost, as on a wire.
    if (!offloads_) {
        [[maybe_unused]] ssize_t written = ::write(fd_, frames[0].data(), frames[0].size());
        return 1;
    }
    const size_t run = JoinableRun(frames);
    std::array<iovec, maxRun + 2> parts;
    OffloadHeader h;
    std::vector<uint8_t> headers;
    std::array<uint8_t, OffloadHeader::size> header;
    size_t used = 0;
    if (run == 1) {
        header = h.Bytes();
        parts[used++] = {header.data(), header.size()};
        parts[used++] = {const_cast<uint8_t*>(frames[0].data()), frames[0].size()};
    } else {
        headers = JoinedHeaders(frames.first(run), h);
        header = h.Bytes();
        parts[used++] = {header.data(), header.size()};
        parts[used++] = {headers.data(), headers.size()};
        for (size_t i = 0; i < run; i++) {
            auto payload = frames[i].subspan(h.HeaderLength);
            parts[used++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
        }
    }
    [[maybe_unused]] ssize_t written = ::writev(fd_, parts.data(), int(used));
    return run;
}

}  // namespace host::kernel
