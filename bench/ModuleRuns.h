// The module's benchmarks: the loaded Tapweave2 library driven through its process entry by the
// test host, one instance per configuration, many instances in turn, and silence after sound.
#ifndef TAPWEAVE_BENCH_MODULE_RUNS_H
#define TAPWEAVE_BENCH_MODULE_RUNS_H

#include <stdint.h>

#include "BenchConfig.h"
#include "benchmark/benchmark.h"

namespace tapweave_bench {

/// Another build of the module to compare with in the same interleaved run: the library that
/// TAPWEAVE_BENCH_BASELINE names (for instance a copy of an earlier Tapweave2.qvp), or null.
const char* BaselinePath();

/// Configuration `c` on the library at `path`, one block per iteration.
void BM_Module(benchmark::State& state, Config c, const char* path);

/// `count` instances at x16 with moving L values, one block each in turn; items are instance
/// samples, so the table's figure is ns per instance per sample.
void BM_Instances(benchmark::State& state, int16_t mode, int32_t count);

/// 10 s of silence, after a 0.5 s noise burst or right after a reset; only the silence is timed.
void BM_Silence(benchmark::State& state, int16_t mode, bool afterBurst);

/// Silence in configuration `c` (steady L values), one block per iteration: right after a reset,
/// or after a burst once its tail has ended (kTailFrames of silence first, not timed).
void BM_Quiet(benchmark::State& state, Config c, bool afterTail);

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_MODULE_RUNS_H
