// The connection's byte buffers against a plain byte queue: the same
// operations in a seeded random order must give the same bytes, across the
// borders of copied, adopted and gathered pieces.
#include <deque>
#include <gtest/gtest.h>
#include <random>

#include "inet/checksum.h"
#include "inet/tcp_buffer.h"

namespace inet {
namespace {

std::vector<uint8_t> bytesFrom(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

TEST(TCPBuffers, SendBufferKeepsTheBytesInOrder) {
    std::mt19937 rng(7);
    SendBuffer buf;
    std::deque<uint8_t> model;
    for (int step = 0; step < 3000; step++) {
        switch (rng() % 4) {
        case 0: {  // a small write, copied
            auto b = bytesFrom(rng, rng() % 3000);
            buf.Append(b);
            model.insert(model.end(), b.begin(), b.end());
            break;
        }
        case 1: {  // part of a given-away buffer
            auto chunk = std::make_shared<const std::vector<uint8_t>>(bytesFrom(rng, 4096 + rng() % 70000));
            size_t from = rng() % 100, n = rng() % (chunk->size() - from);
            buf.Adopt(chunk, from, n);
            model.insert(model.end(), chunk->begin() + from, chunk->begin() + from + n);
            break;
        }
        case 2: {  // an acknowledgement
            size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
            buf.Consume(n);
            model.erase(model.begin(), model.begin() + n);
            break;
        }
        default: {  // a segment
            if (model.empty()) break;
            size_t offset = rng() % model.size(), n = std::min<size_t>(rng() % 1500, model.size() - offset);
            std::vector<uint8_t> out(n);
            const uint16_t sum = buf.CopyOut(offset, n, out.data());
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + offset)) << "step " << step;
            // Parts of odd lengths make the sum cross byte pairs.
            ASSERT_EQ(sum, FoldSum(AddWords(out))) << "step " << step;
            break;
        }
        }
        ASSERT_EQ(buf.size(), model.size());
    }
}

TEST(TCPBuffers, ReceiveBufferKeepsTheBytesInOrder) {
    std::mt19937 rng(9);
    ReceiveBuffer buf;
    std::deque<uint8_t> model;
    size_t viewsKept = 0;
    for (int step = 0; step < 3000; step++) {
        if (rng() % 2 == 0) {
            // A received segment in a frame buffer of 2048 bytes: large ones
            // stay views, small ones are gathered.
            size_t n = rng() % 1460 + 1, at = rng() % (2048 - n + 1);
            std::vector<uint8_t> frame = bytesFrom(rng, 2048);
            auto data = SharedBytes::Own(frame).Slice(at, n);
            viewsKept += ReceiveBuffer::WorthKeeping(data);
            buf.Append(data);
            model.insert(model.end(), frame.begin() + at, frame.begin() + at + n);
        } else {
            std::vector<ReceiveBuffer::Piece> taken;
            size_t want = rng() % 5000;
            size_t n = buf.Take(want, taken);
            ASSERT_EQ(n, std::min(want, model.size()));
            std::vector<uint8_t> out(n);
            ReceiveBuffer::CopyOut(taken, out.data());
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "step " << step;
            model.erase(model.begin(), model.begin() + n);
        }
        ASSERT_EQ(buf.size(), model.size());
    }
    EXPECT_GT(viewsKept, 0u);
}

TEST(TCPBuffers, SmallSegmentsDoNotHoldTheirFrames) {
    ReceiveBuffer buf;
    std::weak_ptr<const void> frame;
    {
        auto bytes = SharedBytes::Own(std::vector<uint8_t>(2048, 1));
        frame = bytes.Owner();
        buf.Append(bytes.Slice(100, 10));
    }
    EXPECT_TRUE(frame.expired()) << "ten bytes kept a 2048-byte frame alive";
    {
        auto bytes = SharedBytes::Own(std::vector<uint8_t>(2048, 2));
        frame = bytes.Owner();
        buf.Append(bytes.Slice(0, 1460));
    }
    EXPECT_FALSE(frame.expired()) << "a full segment is kept as a view";
    EXPECT_EQ(buf.size(), 1470u);
}

}  // namespace
}  // namespace inet
