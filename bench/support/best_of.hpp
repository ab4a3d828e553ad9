#pragma once
// The best wall time, in seconds, of three runs of a benchmark step; a failed run ends the benchmark.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace ombrix::bench {

inline double best_of_three(const std::function<bool()>& run_once) {
    using Clock = std::chrono::steady_clock;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        if (!run_once()) {
            std::fprintf(stderr, "a run failed\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace ombrix::bench
