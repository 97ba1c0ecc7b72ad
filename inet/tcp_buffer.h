// The byte buffers of a TCP connection. Both grow by appending and shrink
// from the front, and neither copies bytes more than needed: the send buffer
// is a ring the segments are copied out of straight into their frames, and
// the receive buffer keeps views of the received frames, copied once, into
// the reader's buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "inet/shared_bytes.h"

namespace inet {

// Bytes written by the application and not yet acknowledged. A ring whose
// room doubles as needed; the bytes never move once written, except when the
// ring grows.
class sendBuffer {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(std::span<const uint8_t> bytes);
    // Drops n bytes (at most size()) from the front.
    void consume(size_t n);
    // Copies n bytes starting `offset` bytes after the front into `out`;
    // offset + n must not exceed size().
    void copyOut(size_t offset, size_t n, uint8_t* out) const;
    // The byte `offset` bytes after the front.
    uint8_t at(size_t offset) const { return ring_[(head_ + offset) & (ring_.size() - 1)]; }

private:
    void grow(size_t needed);

    std::vector<uint8_t> ring_;  // a power of two in size, or empty
    size_t head_ = 0;
    size_t size_ = 0;
};

// Received in-order bytes not yet read. Large segments stay views of the
// frames they came in; small ones are gathered into chunks of their own so
// that a stream of tiny segments cannot hold a frame each. A reader takes
// pieces under the connection's lock and copies them out after releasing
// it: the pieces keep their bytes alive and nothing writes to them again.
class receiveBuffer {
public:
    struct piece {
        std::shared_ptr<const void> owner;
        const uint8_t* data = nullptr;
        size_t length = 0;
    };

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(const SharedBytes& data);
    // Moves pieces holding the first min(n, size()) bytes to `out`; returns
    // their byte count.
    size_t take(size_t n, std::vector<piece>& out);
    // Copies taken pieces, one after the other, to `dst`.
    static void copyOut(const std::vector<piece>& pieces, uint8_t* dst);
    void clear();

    // Whether keeping a view of `data` costs little more than its bytes.
    static bool worthKeeping(const SharedBytes& data) { return data.size() * 4 >= data.Footprint(); }

private:
    static constexpr size_t gatherSize = 2048;

    std::deque<piece> pieces_;
    // The chunk small segments are gathered into, while it has room; its
    // capacity is fixed, so its bytes never move.
    std::shared_ptr<std::vector<uint8_t>> gathering_;
    size_t size_ = 0;
};

}  // namespace inet
