#include "inet/tcp_buffer.h"

#include <algorithm>
#include <bit>

namespace inet {

void sendBuffer::grow(size_t needed) {
    size_t capacity = std::bit_ceil(std::max<size_t>(needed, 4096));
    std::vector<uint8_t> bigger(capacity);
    copyOut(0, size_, bigger.data());
    ring_ = std::move(bigger);
    head_ = 0;
}

void sendBuffer::append(std::span<const uint8_t> bytes) {
    if (size_ + bytes.size() > ring_.size()) grow(size_ + bytes.size());
    const size_t mask = ring_.size() - 1;
    size_t tail = (head_ + size_) & mask;
    size_t first = std::min(bytes.size(), ring_.size() - tail);
    std::memcpy(ring_.data() + tail, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

void sendBuffer::consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (ring_.size() - 1);
}

void sendBuffer::copyOut(size_t offset, size_t n, uint8_t* out) const {
    if (n == 0) return;
    const size_t mask = ring_.size() - 1;
    size_t start = (head_ + offset) & mask;
    size_t first = std::min(n, ring_.size() - start);
    std::memcpy(out, ring_.data() + start, first);
    std::memcpy(out + first, ring_.data(), n - first);
}

void receiveBuffer::append(const SharedBytes& data) {
    if (data.size() == 0) return;
    size_ += data.size();
    if (worthKeeping(data)) {
        pieces_.push_back(piece{data, {}, 0});
        return;
    }
    auto bytes = data.Bytes();
    while (!bytes.empty()) {
        if (pieces_.empty() || pieces_.back().view.size() > 0 ||
            pieces_.back().copy.size() == pieces_.back().copy.capacity()) {
            piece p;
            p.copy.reserve(gatherSize);
            pieces_.push_back(std::move(p));
        }
        auto& copy = pieces_.back().copy;
        size_t n = std::min(bytes.size(), copy.capacity() - copy.size());
        copy.insert(copy.end(), bytes.begin(), bytes.begin() + n);
        bytes = bytes.subspan(n);
    }
}

size_t receiveBuffer::read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !pieces_.empty()) {
        piece& p = pieces_.front();
        auto bytes = p.bytes();
        size_t n = std::min(bytes.size(), out.size() - done);
        std::memcpy(out.data() + done, bytes.data(), n);
        done += n;
        p.at += n;
        if (n == bytes.size()) pieces_.pop_front();
    }
    size_ -= done;
    return done;
}

void receiveBuffer::clear() {
    pieces_.clear();
    size_ = 0;
}

}  // namespace inet
