// The limit loops checked against the module: each started from the state of a module instance
// (the module's sources, linked in) that has run the benchmark's pins, both run on the same pins
// and every output sample compared bit for bit.
#ifndef TAPWEAVE_BENCH_VERIFY_LIMIT_H
#define TAPWEAVE_BENCH_VERIFY_LIMIT_H

namespace tapweave_bench {

/// `--verify_limit`: every configuration of the table; one line each, status 1 on a difference.
/// `plant`: with a difference planted into every limit loop (Limit::Plant).
int VerifyLimits(bool plant);

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_VERIFY_LIMIT_H
