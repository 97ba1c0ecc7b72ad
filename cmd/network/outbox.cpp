/*
 * Queues replies and lets the task that finds no writer write them out, unlocking around each
 * blocking write so that others can queue meanwhile. A failed write ends the outbox for good: the
 * queue is dropped and tasks waiting for room are released.
 */
#include "cmd/network/outbox.h"

#include <span>
#include <utility>

#include "sdk/zem/channel.h"

namespace network::service {

void Outbox::Send(std::string text, zem::OwnedHandle h) {
    std::unique_lock lock(mu_);
    if (gone_) return;  // the handle closes here
    bytes_ += text.size();
    waiting_.push_back(Entry{std::move(text), std::move(h)});
    if (writing_) return;  // the writing task takes it in turn
    writing_ = true;
    writeOut(lock);
}

void Outbox::writeOut(std::unique_lock<std::mutex>& lock) {
    while (!waiting_.empty()) {
        Entry e = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        const zem::Handle h = e.H.Get();
        auto written = zem::WriteMsgWait(ch_, e.Text, e.H ? std::span(&h, 1) : std::span<const zem::Handle>());
        if (written)
            e.H.Release();  // the client's now
        else
            e.H.Reset();
        std::deque<Entry> dropped;
        lock.lock();
        // Subtracted only after the write, so the reply being written still counts against the
        // bound.
        bytes_ -= e.Text.size();
        if (!written) {
            gone_ = true;
            dropped.swap(waiting_);
            bytes_ = 0;
        }
        room_.notify_all();
        if (!dropped.empty()) {
            // Their handles close without the lock.
            lock.unlock();
            dropped.clear();
            lock.lock();
        }
    }
    // Cleared under the same lock that saw the queue empty, so no Send can leave an entry without
    // a writer.
    writing_ = false;
}

void Outbox::WaitForRoom() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return bytes_ <= bound_ || gone_; });
}

}  // namespace network::service
