#include "inet/tcp_buffer.h"

#include <algorithm>

#include "inet/checksum.h"

namespace inet {

void SendBuffer::Append(std::span<const uint8_t> bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
        if (!filling_ || filling_->size() == filling_->capacity()) {
            filling_ = std::make_shared<std::vector<uint8_t>>();
            filling_->reserve(copyChunk);
            parts_.push_back(Part{filling_, 0, 0});
        }
        const size_t n = std::min(bytes.size(), filling_->capacity() - filling_->size());
        filling_->insert(filling_->end(), bytes.begin(), bytes.begin() + n);
        if (parts_.empty() || parts_.back().Bytes != filling_) {
            // The chunk's part was consumed meanwhile: the rest is a part of its own.
            parts_.push_back(Part{filling_, filling_->size() - n, filling_->size()});
        } else {
            parts_.back().End += n;
        }
        bytes = bytes.subspan(n);
    }
}

void SendBuffer::Adopt(const Chunk& chunk, size_t from, size_t n) {
    if (n == 0) return;
    size_ += n;
    filling_.reset();  // later small writes go after this chunk
    parts_.push_back(Part{chunk, from, from + n});
}

void SendBuffer::Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
        Part& p = parts_.front();
        const size_t k = std::min(n, p.length());
        p.Begin += k;
        n -= k;
        if (p.length() == 0) parts_.pop_front();
    }
}

uint16_t SendBuffer::CopyOut(size_t offset, size_t n, uint8_t* out) const {
    uint64_t sum = 0;
    size_t copied = 0;
    auto it = parts_.begin();
    while (n > 0 && it != parts_.end()) {
        if (offset >= it->length()) {
            offset -= it->length();
            ++it;
            continue;
        }
        const size_t k = std::min(n, it->length() - offset);
        uint16_t partSum = FoldSum(CopyAndAddWords(out + copied, {it->Bytes->data() + it->Begin + offset, k}));
        // A part that begins at an odd byte pairs its bytes the other way
        // round: its sum is the byte-swapped sum of its own words.
        if (copied % 2 == 1) partSum = uint16_t(partSum << 8 | partSum >> 8);
        sum += partSum;
        copied += k;
        n -= k;
        offset = 0;
        ++it;
    }
    return FoldSum(sum);
}

void ReceiveBuffer::Append(const SharedBytes& data) {
    if (data.size() == 0) return;
    size_ += data.size();
    if (WorthKeeping(data)) {
        pieces_.push_back(Piece{data.Owner(), data.Bytes().data(), data.size()});
        gathering_.reset();
        return;
    }
    auto bytes = data.Bytes();
    while (!bytes.empty()) {
        if (!gathering_ || gathering_->size() == gathering_->capacity()) {
            gathering_ = std::make_shared<std::vector<uint8_t>>();
            gathering_->reserve(gatherSize);
            pieces_.push_back(Piece{gathering_, gathering_->data(), 0});
        }
        const size_t n = std::min(bytes.size(), gathering_->capacity() - gathering_->size());
        gathering_->insert(gathering_->end(), bytes.begin(), bytes.begin() + n);
        if (!pieces_.empty() && pieces_.back().Owner == gathering_) {
            pieces_.back().Length += n;
        } else {
            // The chunk's piece was taken by a reader meanwhile: the rest
            // is a piece of its own.
            pieces_.push_back(Piece{gathering_, gathering_->data() + gathering_->size() - n, n});
        }
        bytes = bytes.subspan(n);
    }
}

size_t ReceiveBuffer::Take(size_t n, std::vector<Piece>& out) {
    size_t done = 0;
    out.reserve(out.size() + std::min(pieces_.size(), n / 512 + 1));  // pieces are mostly segments
    while (done < n && !pieces_.empty()) {
        Piece& p = pieces_.front();
        const size_t k = std::min(p.Length, n - done);
        done += k;
        if (k == p.Length) {
            // Taken whole: its owner moves rather than being shared and
            // released, which shortens the caller's hold on its lock.
            out.push_back(std::move(p));
            pieces_.pop_front();
        } else {
            out.push_back(Piece{p.Owner, p.data, k});
            p.data += k;
            p.Length -= k;
        }
    }
    size_ -= done;
    return done;
}

void ReceiveBuffer::CopyOut(const std::vector<Piece>& pieces, uint8_t* dst) {
    for (const Piece& p : pieces) {
        std::memcpy(dst, p.data, p.Length);
        dst += p.Length;
    }
}

void ReceiveBuffer::Clear() {
    pieces_.clear();
    gathering_.reset();
    size_ = 0;
}

}  // namespace inet
