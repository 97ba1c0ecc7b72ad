#include "host/wire/impair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace host::wire {
namespace {

using namespace std::chrono_literals;

// Collects delivered frames (each frame is one byte: its sequence number).
struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint16_t> seen;
    std::vector<std::chrono::steady_clock::time_point> when;

    Impairer::Sink sink() {
        return [this](std::span<const uint8_t> f) {
            std::lock_guard lock(mu);
            seen.push_back(uint16_t(f[0] | f[1] << 8));
            when.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    }
};

void submitNumbered(Impairer& imp, int count) {
    for (int i = 0; i < count; i++) {
        uint8_t f[2] = {uint8_t(i), uint8_t(i >> 8)};
        imp.Submit(f);
    }
}

TEST(Impairer, UnimpairedDeliversInlineInOrder) {
    Collector c;
    Impairer imp({}, c.sink());
    submitNumbered(imp, 100);
    ASSERT_EQ(c.seen.size(), 100u);
    EXPECT_TRUE(std::is_sorted(c.seen.begin(), c.seen.end()));
}

TEST(Impairer, LossAndDuplicationFollowTheirRates) {
    struct Case { const char* key; const char* value; size_t min, max; };
    Case cases[] = {
        {"loss", "100%", 0, 0},
        {"loss", "50%", 400, 600},
        {"dup", "100%", 2000, 2000},
        {"dup", "10%", 1050, 1150},
    };
    for (const auto& tc : cases) {
        Impairment how;
        ASSERT_TRUE(ApplyImpairmentOption(tc.key, tc.value, how).value());
        Collector c;
        Impairer imp(how, c.sink());
        submitNumbered(imp, 1000);
        EXPECT_GE(c.seen.size(), tc.min) << tc.key << "=" << tc.value;
        EXPECT_LE(c.seen.size(), tc.max) << tc.key << "=" << tc.value;
    }
}

TEST(Impairer, SameSeedSameFaults) {
    Impairment how;
    how.loss = 0.3;
    how.seed = 42;
    Collector a, b;
    {
        Impairer ia(how, a.sink()), ib(how, b.sink());
        submitNumbered(ia, 500);
        submitNumbered(ib, 500);
    }
    EXPECT_EQ(a.seen, b.seen);
}

TEST(Impairer, DelayHoldsEveryFrameAndKeepsOrder) {
    Impairment how;
    how.delay = 20ms;
    Collector c;
    Impairer imp(how, c.sink());
    auto start = std::chrono::steady_clock::now();
    submitNumbered(imp, 50);
    ASSERT_TRUE(c.waitFor(50));
    std::lock_guard lock(c.mu);
    EXPECT_TRUE(std::is_sorted(c.seen.begin(), c.seen.end()));
    EXPECT_GE(c.when.front() - start, 20ms);
}

TEST(Impairer, ReorderLosesNothingButChangesOrder) {
    Impairment how;
    how.reorder = 0.2;
    Collector c;
    Impairer imp(how, c.sink());
    submitNumbered(imp, 300);
    ASSERT_TRUE(c.waitFor(300));
    std::lock_guard lock(c.mu);
    EXPECT_FALSE(std::is_sorted(c.seen.begin(), c.seen.end()));
    auto sorted = c.seen;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 300; i++) ASSERT_EQ(sorted[i], i);
}

TEST(Impairer, BadOptionsAreRefused) {
    struct Case { const char* key; const char* value; };
    Case bad[] = {{"loss", "150%"}, {"loss", "x"}, {"delay", "5parsecs"}, {"seed", "-1"}, {"dup", ""}};
    for (const auto& tc : bad) {
        Impairment how;
        EXPECT_FALSE(ApplyImpairmentOption(tc.key, tc.value, how)) << tc.key << "=" << tc.value;
    }
    Impairment how;
    EXPECT_FALSE(ApplyImpairmentOption("colour", "red", how).value());
}

}  // namespace
}  // namespace host::wire
