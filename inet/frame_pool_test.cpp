/*
 * Checks that a pooled buffer is reused only once its last view is dropped, that the pool's limit
 * holds, and that frames outlive the pool and may be dropped on other threads. Reuse is judged by
 * the held count, the buffer's address and the bytes read back.
 */
#include "inet/frame_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace inet {
namespace {

SharedBytes receive(FramePool& pool, std::string_view text) {
    auto frame = pool.Take();
    std::memcpy(frame.Space().data(), text.data(), text.size());
    return std::move(frame).Received(text.size());
}

TEST(FramePool, ADroppedFrameIsReusedAndALiveViewKeepsItsBytes) {
    FramePool pool(64, 8);
    SharedBytes kept = receive(pool, "kept");
    SharedBytes dropped = receive(pool, "dropped");
    const uint8_t* droppedAt = dropped.Bytes().data();
    EXPECT_EQ(pool.Held(), 0u);
    SharedBytes part = dropped.Slice(1, 3);
    dropped = SharedBytes();
    EXPECT_EQ(pool.Held(), 0u) << "a slice still holds the frame";
    part = SharedBytes();
    EXPECT_EQ(pool.Held(), 1u);

    // The taker's own list is empty, so this take swaps in the returned list and draws its one
    // block, the buffer just dropped.
    SharedBytes next = receive(pool, "next");
    EXPECT_EQ(next.Bytes().data(), droppedAt);
    EXPECT_EQ(next.Footprint(), 64u);
    EXPECT_EQ(std::string(kept.Bytes().begin(), kept.Bytes().end()), "kept");
}

TEST(FramePool, KeepsNoMoreThanItsLimitAndFramesOutliveIt) {
    std::vector<SharedBytes> frames;
    {
        FramePool pool(64, 2);
        for (int i = 0; i < 5; i++) frames.push_back(receive(pool, "frame"));
        // Drops four of the five frames: two fill the limit of 2 and the other two are freed.
        frames.resize(1);
        EXPECT_EQ(pool.Held(), 2u);
    }
    // The pool is gone; the last frame is still whole (AddressSanitizer
    // would see a read of freed memory).
    EXPECT_EQ(std::string(frames[0].Bytes().begin(), frames[0].Bytes().end()), "frame");
}

TEST(FramePool, FramesDroppedOnOtherThreadsComeBackWhole) {
    FramePool pool(256, 64);
    constexpr int rounds = 20000;
    std::vector<std::thread> droppers;
    std::mutex mu;
    std::vector<SharedBytes> passed;
    std::condition_variable more;
    bool done = false;
    for (int d = 0; d < 2; d++)
        droppers.emplace_back([&] {
            std::unique_lock lock(mu);
            for (;;) {
                more.wait(lock, [&] { return done || !passed.empty(); });
                // The list can be empty here only once done is set, so frames still queued are
                // checked before the thread ends.
                if (passed.empty()) return;
                SharedBytes f = std::move(passed.back());
                passed.pop_back();
                // Checking and dropping outside the lock lets drops overlap with takes and with
                // each other.
                lock.unlock();
                // Every byte is the frame's own: no buffer was handed out twice.
                const uint8_t first = f.Bytes()[0];
                EXPECT_TRUE(std::all_of(f.Bytes().begin(), f.Bytes().end(), [&](uint8_t b) { return b == first; }));
                f = SharedBytes();
                lock.lock();
            }
        });
    for (int i = 0; i < rounds; i++) {
        auto frame = pool.Take();
        std::memset(frame.Space().data(), i & 0xff, 256);
        SharedBytes f = std::move(frame).Received(256);
        std::lock_guard lock(mu);
        passed.push_back(std::move(f));
        more.notify_one();
    }
    {
        std::lock_guard lock(mu);
        done = true;
    }
    more.notify_all();
    for (auto& t : droppers) t.join();
    // Up to 64 blocks can wait in the returned list and 64 more in the taker's own, hence twice
    // the limit.
    EXPECT_LE(pool.Held(), 2 * 64u);
}

}  // namespace
}  // namespace inet
