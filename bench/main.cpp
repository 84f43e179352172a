// Tapweave2 against matched STK peers and against the cost of its averager's running update.
//
// Module: the loaded Tapweave2 library, driven through its process entry by the test host at
// 44.1 kHz in blocks of kBlock samples: taps of 100, 157 and 229 samples ("L1".."L3" 1.4, 2.2
// and 3.2 inches), mixes 1.0, 0.8 and 0.6, loop gain 0.6. Configurations: multitap and
// independent mode, factors 1, 4 and 16, "Damping" 0 and 0.5, steady L values and L values that
// move in every sample (a triangle of 0.3 inch over a block).
//
// Peers, each what one would write with STK for the same job, running `oversample` times per
// host sample on lines `oversample` times longer:
// - multitap: one stk::TapDelay with three taps at the module's tap lengths, the mix-weighted
//   tap sum through stk::OnePole and fed back into the line;
// - independent: three stk::Delay lines, each with its own stk::OnePole and its own feedback,
//   their outputs summed.
// With moving L values a peer moves its tap lengths in every sub-step along the module's ramp
// (the same arithmetic and truncation), so both do the same job.
//
// Floor: the averager's running update alone, S = float(((S + entering) - leaving) x leak), a
// serial chain that no bit-exact sub-step can shorten, on a history of the module's length with
// the module's window. Multitap mode has one chain. Independent mode has three that do not
// depend on each other, so their latencies overlap: its floor is three chains run in one loop,
// the overlapped cost, not three times one chain. A window of 1 (factor 1, "Damping" 0) has no
// running update: its floor is the pass-through (store the value, copy it).
//
// Quiet: silence in each steady configuration, right after a reset and after a burst once its
// tail has ended, one block per iteration, against the same configuration with sound.
//
// Silence: 10 s of silence at x16 with "Damping" 0.5, once after a 0.5 s noise burst and once
// right after a reset, in both modes; only the silence is timed.
//
// One file per part: BenchConfig (pins, configurations, names), ModuleRuns (the module, many
// instances, silence), Peers, Floor, Limit (and VerifyLimit, its check against the module),
// TableReporter (the table) and this file (the command line and the registrations).
//
// Every benchmark runs ten times by default, all of them interleaved in random order, and the
// fastest run counts: the machine is shared, and other work only ever adds time. The table at
// the end goes to stdout after the console output, or to stderr with any other output format,
#include <string.h>

#include <string>
#include <vector>

#include "BenchConfig.h"
#include "Floor.h"
#include "Limit.h"
#include "ModuleRuns.h"
#include "Peers.h"
#include "TableReporter.h"
#include "VerifyLimit.h"
#include "benchmark/benchmark.h"

namespace tapweave_bench {
namespace {

/// The table's configurations: the module, its baseline if one is given, its peer and limit
/// loop in each, and the floor of each steady one.
void RegisterConfigurations(TableReporter& reporter) {
    const int16_t factors[] = {1, 4, 16};
    const float dampings[] = {0.0f, 0.5f};
    for (bool moving : {false, true}) {
        for (int16_t os : factors) {
            for (float damping : dampings) {
                for (int16_t mode = 0; mode <= 1; ++mode) {
                    const Config c{mode, os, damping, moving};
                    const std::string key = ConfigKey(c);
                    benchmark::RegisterBenchmark(("module/" + key).c_str(), BM_Module, c,
                                                 QV_MODULE_PATH);
                    if (BaselinePath() != nullptr) {
                        benchmark::RegisterBenchmark(("baseline/" + key).c_str(), BM_Module, c,
                                                     BaselinePath());
                    }
                    benchmark::RegisterBenchmark(("peer/" + key).c_str(), BM_Peer, c);
                    benchmark::RegisterBenchmark(("limit/" + key).c_str(), BM_Limit, c);
                    if (!moving) {
                        benchmark::RegisterBenchmark(("floor/" + FloorKey(c)).c_str(), BM_Floor, c);
                        for (bool afterTail : {false, true}) {
                            benchmark::RegisterBenchmark(QuietName(c, afterTail).c_str(), BM_Quiet,
                                                         c, afterTail);
                        }
                    }
                    reporter.AddConfig(c);
                }
            }
        }
    }
}

/// Many instances in each mode and count, then silence after sound and from a reset.
void RegisterInstancesAndSilence() {
    for (int16_t mode = 0; mode <= 1; ++mode) {
        for (int32_t count : kInstanceCounts) {
            benchmark::RegisterBenchmark(InstancesName(mode, count).c_str(), BM_Instances, mode,
                                         count);
        }
    }
    for (int16_t mode = 0; mode <= 1; ++mode) {
        for (bool afterBurst : {true, false}) {
            benchmark::RegisterBenchmark(SilenceName(mode, afterBurst).c_str(), BM_Silence, mode,
                                         afterBurst)
                ->Iterations(1);
        }
    }
}

}  // namespace
}  // namespace tapweave_bench

int main(int argc, char** argv) {
    using namespace tapweave_bench;
    // `--verify_limit [--plant_limit_difference]`: the limit loops against the module, no timing.
    bool verify = false, plant = false;
    for (int i = 1; i < argc; ++i) {
        verify |= strcmp(argv[i], "--verify_limit") == 0;
        plant |= strcmp(argv[i], "--plant_limit_difference") == 0;
    }
    if (verify) return VerifyLimits(plant);

    // The machine is shared: by default every benchmark runs ten short times, all of them
    // interleaved at random, and the fastest run counts. Flags given on the command line come
    // later and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=10";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, {repetitions, interleave, minTime});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    TableReporter reporter(benchmark::CreateDefaultDisplayReporter());
    RegisterConfigurations(reporter);
    RegisterInstancesAndSilence();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
