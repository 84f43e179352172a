// What a module costs at given settings: N instances processed one after another, as a host
// processes voices, timed over repeated runs; reported as text or JSON.
#ifndef QV_QVHOST_BENCH_H
#define QV_QVHOST_BENCH_H

#include <stdint.h>

#include <string>

#include "ModuleInfo.h"
#include "PinSettings.h"

namespace qvhost {

/// How to measure.
struct BenchSettings {
    double rate = 0.0;
    int32_t block = 0;
    int32_t instances = 1;
    int32_t runs = 1;
    double seconds = 0.0;  ///< of audio per run
};

/// What the runs measured.
struct BenchResult {
    std::string module;  ///< the library as named
    std::string name;    ///< the module's own name
    std::string settings;
    BenchSettings bench;
    int64_t frames = 0;       ///< per run and instance
    double budget = 0.0;      ///< seconds of audio per run
    double per_sample = 0.0;  ///< from a run's seconds to ns per sample of one instance
    double best = 0.0;        ///< the fastest run, in seconds
    double middle = 0.0;      ///< the median run, in seconds
    double fit = 0.0;         ///< instances that fit in one core (from the fastest run)
};

/// Opens `settings.instances` instances of `module` at `plan` and times `settings.runs` runs
/// (after one warm-up run) of white noise at -12 dBFS peak through all of them. `path` is the
/// library as named.
BenchResult MeasureBench(const std::string& path, const LoadedModule& module,
                         const ControlPlan& plan, const BenchSettings& settings);

/// The result as text, ending in a newline.
std::string BenchText(const BenchResult& result);
/// The result as a JSON document, ending in a newline.
std::string BenchJson(const BenchResult& result);

}  // namespace qvhost

#endif  // QV_QVHOST_BENCH_H
