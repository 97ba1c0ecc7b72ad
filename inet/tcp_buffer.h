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
// frames they came in; small ones are gathered into buffers of their own so
// that a stream of tiny segments cannot hold a frame each.
class receiveBuffer {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(const SharedBytes& data);
    // Moves up to out.size() bytes to `out`; returns how many.
    size_t read(std::span<uint8_t> out);
    void clear();

    // Whether keeping a view of `data` costs little more than its bytes.
    static bool worthKeeping(const SharedBytes& data) { return data.size() * 4 >= data.Footprint(); }

private:
    struct piece {
        SharedBytes view;           // a received segment's data, or
        std::vector<uint8_t> copy;  // small data gathered here when view is empty
        size_t at = 0;              // bytes already read from the front

        std::span<const uint8_t> bytes() const {
            if (view.size() > 0) return view.Bytes().subspan(at);
            return std::span<const uint8_t>(copy).subspan(at);
        }
    };
    static constexpr size_t gatherSize = 2048;

    std::deque<piece> pieces_;
    size_t size_ = 0;
};

}  // namespace inet
