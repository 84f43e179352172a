// The plan of a run: how much each check does at a validation level (rates, block sizes,
// run lengths, repetitions).
#ifndef QV_VALIDATE_PLAN_H
#define QV_VALIDATE_PLAN_H

#include <stdint.h>

#include <vector>

namespace qvhost::validate {

/// How much each check does at a level.
struct Plan {
    int level = 1;
    int open_close_cycles = 0;
    int many_instances = 0;
    std::vector<float> rates;
    std::vector<int32_t> blocks;
    /// Block sizes tried at rates above 96 kHz, where an instance is costly to make (empty: all
    /// of `blocks`).
    std::vector<int32_t> high_rate_blocks;
    int64_t rate_frames = 0;  ///< samples per rate configuration (at least two blocks)
    int invariance_runs = 0;
    int64_t invariance_frames = 0;
    int isolation_runs = 0;
    int64_t isolation_frames = 0;
    int fuzz_blocks = 0;        ///< blocks per fuzzed value
    int fuzz_mixed_rounds = 0;  ///< rounds of every pin at once
    int64_t automation_frames = 0;
    int64_t event_frames = 0;
    double tail_seconds = 0.0;
    int perf_pairs = 0;
    int memory_cycles = 0;        ///< measured open/close cycles (after two to warm up)
    int realtime_calls = 0;       ///< timed calls per configuration
    int64_t threads_frames = 0;   ///< samples per instance on its own thread
    int threads_passes = 0;       ///< passes of the two threads, each with fresh instances
    int64_t long_run_frames = 0;  ///< one uninterrupted render (0: not at this level)

    /// The plan of level 1 to 5 (a level outside is taken as the nearest of them).
    static Plan ForLevel(int level);
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_PLAN_H
