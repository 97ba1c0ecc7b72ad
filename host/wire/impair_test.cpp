/*
 * Checks the impairer and its option parser by submitting numbered frames and examining what a
 * collecting sink recorded. Where neither delay nor reordering is set, delivery happens on the
 * calling thread, so results are read straight after submitting. The other tests wait for the
 * expected count and then take the collector's lock.
 */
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
    std::mutex Mu;
    std::condition_variable Cv;
    std::vector<uint16_t> Seen;
    std::vector<std::chrono::steady_clock::time_point> When;

    // The returned sink points back at this collector, so the collector must outlive the impairer.
    // Tests declare it first for that reason.
    Impairer::Sink Sink() {
        return [this](std::span<const uint8_t> f) {
            std::lock_guard lock(Mu);
            // Low byte first: frame 300 travels as 44, 1 and is rebuilt as 44 + 256.
            Seen.push_back(uint16_t(f[0] | f[1] << 8));
            When.push_back(std::chrono::steady_clock::now());
            Cv.notify_all();
        };
    }
    bool WaitFor(size_t n) {
        std::unique_lock lock(Mu);
        // The time limit makes a missing frame fail the test instead of hanging it.
        return Cv.wait_for(lock, 10s, [&] { return Seen.size() >= n; });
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
    Impairer imp({}, c.Sink());
    submitNumbered(imp, 100);
    ASSERT_EQ(c.Seen.size(), 100u);
    EXPECT_TRUE(std::is_sorted(c.Seen.begin(), c.Seen.end()));
}

TEST(Impairer, LossAndDuplicationFollowTheirRates) {
    struct Case { const char* Key; const char* Value; size_t Min, Max; };
    // Bounds are for 1000 frames: certain outcomes are exact, while 10% duplication expects about
    // 1100 and allows 50 either way.
    Case cases[] = {
        {"loss", "100%", 0, 0},
        {"loss", "50%", 400, 600},
        {"dup", "100%", 2000, 2000},
        {"dup", "10%", 1050, 1150},
    };
    for (const auto& tc : cases) {
        Impairment how;
        ASSERT_TRUE(ApplyImpairmentOption(tc.Key, tc.Value, how).value());
        Collector c;
        Impairer imp(how, c.Sink());
        submitNumbered(imp, 1000);
        EXPECT_GE(c.Seen.size(), tc.Min) << tc.Key << "=" << tc.Value;
        EXPECT_LE(c.Seen.size(), tc.Max) << tc.Key << "=" << tc.Value;
    }
}

TEST(Impairer, SameSeedSameFaults) {
    Impairment how;
    how.Loss = 0.3;
    how.Seed = 42;
    Collector a, b;
    {
        Impairer ia(how, a.Sink()), ib(how, b.Sink());
        submitNumbered(ia, 500);
        submitNumbered(ib, 500);
    }
    // Compares which frames survived, not just how many.
    EXPECT_EQ(a.Seen, b.Seen);
}

TEST(Impairer, DelayHoldsEveryFrameAndKeepsOrder) {
    Impairment how;
    how.Delay = 20ms;
    Collector c;
    Impairer imp(how, c.Sink());
    auto start = std::chrono::steady_clock::now();
    submitNumbered(imp, 50);
    ASSERT_TRUE(c.WaitFor(50));
    std::lock_guard lock(c.Mu);
    EXPECT_TRUE(std::is_sorted(c.Seen.begin(), c.Seen.end()));
    // Only a lower bound is checked, because a busy machine may deliver late but never before the
    // due time.
    EXPECT_GE(c.When.front() - start, 20ms);
}

TEST(Impairer, ReorderLosesNothingButChangesOrder) {
    Impairment how;
    how.Reorder = 0.2;
    Collector c;
    Impairer imp(how, c.Sink());
    submitNumbered(imp, 300);
    ASSERT_TRUE(c.WaitFor(300));
    std::lock_guard lock(c.Mu);
    // Frames that are not held go out inline, so they overtake a held one during its 2 ms wait.
    EXPECT_FALSE(std::is_sorted(c.Seen.begin(), c.Seen.end()));
    auto sorted = c.Seen;
    std::sort(sorted.begin(), sorted.end());
    // Finding each number at its own index proves that none is missing or repeated.
    for (int i = 0; i < 300; i++) ASSERT_EQ(sorted[i], i);
}

TEST(Impairer, BadOptionsAreRefused) {
    struct Case { const char* Key; const char* Value; };
    // These cover a value out of range, a non-number, an unknown unit, a sign on an unsigned
    // number and empty text.
    Case bad[] = {{"loss", "150%"}, {"loss", "x"}, {"delay", "5parsecs"}, {"seed", "-1"}, {"dup", ""}};
    for (const auto& tc : bad) {
        Impairment how;
        EXPECT_FALSE(ApplyImpairmentOption(tc.Key, tc.Value, how)) << tc.Key << "=" << tc.Value;
    }
    Impairment how;
    // An unknown key is a successful result holding false, hence value() here and not above.
    EXPECT_FALSE(ApplyImpairmentOption("colour", "red", how).value());
}

}  // namespace
}  // namespace host::wire
