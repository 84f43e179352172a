// The peers: what one would write with STK for the module's job, running `oversample` times per
// host sample on lines `oversample` times longer.
// - multitap: one stk::TapDelay with three taps at the module's tap lengths, the mix-weighted
//   tap sum through stk::OnePole and fed back into the line;
// - independent: three stk::Delay lines, each with its own stk::OnePole and its own feedback,
//   their outputs summed.
// With moving L values a peer moves its tap lengths in every sub-step along the module's ramp
// (the same arithmetic and truncation), so both do the same job.
#ifndef TAPWEAVE_BENCH_PEERS_H
#define TAPWEAVE_BENCH_PEERS_H

#include "BenchConfig.h"
#include "benchmark/benchmark.h"

namespace tapweave_bench {

/// The peer of configuration `c`, one block per iteration.
void BM_Peer(benchmark::State& state, Config c);

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_PEERS_H
