// The floor: the averager's running update alone, S = float(((S + entering) - leaving) x leak),
// a serial chain that no bit-exact sub-step can shorten, on a history of the module's length with
// the module's window. Multitap mode has one chain. Independent mode has three that do not
// depend on each other, so their latencies overlap: its floor is three chains run in one loop,
// the overlapped cost, not three times one chain. A window of 1 (factor 1, "Damping" 0) has no
// running update: its floor is the pass-through (store the value, copy it).
#ifndef TAPWEAVE_BENCH_FLOOR_H
#define TAPWEAVE_BENCH_FLOOR_H

#include "BenchConfig.h"
#include "benchmark/benchmark.h"

namespace tapweave_bench {

/// The floor of configuration `c` (its kind of L values plays no part), one block per iteration.
void BM_Floor(benchmark::State& state, Config c);

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_FLOOR_H
