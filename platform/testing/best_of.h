// Benchmark programs' timing: the best of a few runs, which other work on the
// machine disturbs least.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace platform::testing {

// The shortest of `runs` timings of `f`, in seconds.
inline double BestOf(int runs, const std::function<void()>& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace platform::testing
