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

// Bytes written by the application and not yet acknowledged: a list of
// chunks. Small writes are copied into chunks of the buffer's own; a large
// buffer the application gives away becomes a chunk as it is, so that its
// bytes are copied only once, into the frames of the segments.
class SendBuffer {
public:
    using Chunk = std::shared_ptr<const std::vector<uint8_t>>;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Copies the bytes in.
    void Append(std::span<const uint8_t> bytes);
    // Takes bytes [from, from + n) of `chunk` without copying them.
    void Adopt(const Chunk& chunk, size_t from, size_t n);
    // Drops n bytes (at most size()) from the front.
    void Consume(size_t n);
    // Copies n bytes starting `offset` bytes after the front into `out`;
    // offset + n must not exceed size(). Returns the bytes' Internet sum,
    // folded (as FoldSum(AddWords(...)) of the copy), taken on the way.
    uint16_t CopyOut(size_t offset, size_t n, uint8_t* out) const;

    // Given away buffers smaller than this are copied like any others.
    static constexpr size_t adoptAtLeast = 4096;

private:
    struct Part {
        Chunk Bytes;
        size_t Begin = 0, End = 0;
        size_t length() const { return End - Begin; }
    };
    static constexpr size_t copyChunk = 65536;

    std::deque<Part> parts_;
    // The buffer's own chunk small writes are copied into, while it has room.
    std::shared_ptr<std::vector<uint8_t>> filling_;
    size_t size_ = 0;
};

// Received in-order bytes not yet read. Large segments stay views of the
// frames they came in; small ones are gathered into chunks of their own so
// that a stream of tiny segments cannot hold a frame each. A reader takes
// pieces under the connection's lock and copies them out after releasing
// it: the pieces keep their bytes alive and nothing writes to them again.
class ReceiveBuffer {
public:
    struct Piece {
        std::shared_ptr<const void> Owner;
        const uint8_t* data = nullptr;
        size_t Length = 0;
    };

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void Append(const SharedBytes& data);
    // Moves pieces holding the first min(n, size()) bytes to `out`; returns
    // their byte count.
    size_t Take(size_t n, std::vector<Piece>& out);
    // Copies taken pieces, one after the other, to `dst`.
    static void CopyOut(const std::vector<Piece>& pieces, uint8_t* dst);
    void Clear();

    // Whether keeping a view of `data` costs little more than its bytes.
    static bool WorthKeeping(const SharedBytes& data) { return data.size() * 4 >= data.Footprint(); }

private:
    static constexpr size_t gatherSize = 2048;

    std::deque<Piece> pieces_;
    // The chunk small segments are gathered into, while it has room; its
    // capacity is fixed, so its bytes never move.
    std::shared_ptr<std::vector<uint8_t>> gathering_;
    size_t size_ = 0;
};

}  // namespace inet
