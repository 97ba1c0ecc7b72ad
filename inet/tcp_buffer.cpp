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
        pieces_.push_back(piece{data.Owner(), data.Bytes().data(), data.size()});
        gathering_.reset();
        return;
    }
    auto bytes = data.Bytes();
    while (!bytes.empty()) {
        if (!gathering_ || gathering_->size() == gathering_->capacity()) {
            gathering_ = std::make_shared<std::vector<uint8_t>>();
            gathering_->reserve(gatherSize);
            pieces_.push_back(piece{gathering_, gathering_->data(), 0});
        }
        const size_t n = std::min(bytes.size(), gathering_->capacity() - gathering_->size());
        gathering_->insert(gathering_->end(), bytes.begin(), bytes.begin() + n);
        if (!pieces_.empty() && pieces_.back().owner == gathering_) {
            pieces_.back().length += n;
        } else {
            // The chunk's piece was taken by a reader meanwhile: the rest
            // is a piece of its own.
            pieces_.push_back(piece{gathering_, gathering_->data() + gathering_->size() - n, n});
        }
        bytes = bytes.subspan(n);
    }
}

size_t receiveBuffer::take(size_t n, std::vector<piece>& out) {
    size_t done = 0;
    while (done < n && !pieces_.empty()) {
        piece& p = pieces_.front();
        const size_t k = std::min(p.length, n - done);
        out.push_back(piece{p.owner, p.data, k});
        done += k;
        if (k == p.length) {
            pieces_.pop_front();
        } else {
            p.data += k;
            p.length -= k;
        }
    }
    size_ -= done;
    return done;
}

void receiveBuffer::copyOut(const std::vector<piece>& pieces, uint8_t* dst) {
    for (const piece& p : pieces) {
        std::memcpy(dst, p.data, p.length);
        dst += p.length;
    }
}

void receiveBuffer::clear() {
    pieces_.clear();
    gathering_.reset();
    size_ = 0;
}

}  // namespace inet
