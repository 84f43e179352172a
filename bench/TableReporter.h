// The table at the end of a run: per configuration the module against its peer, its floor and
// its limit loop, the targets met or not, silence after sound, many instances and the memory an
// instance holds. It goes to stdout after the console output, or to stderr with any other
// output format, so that `--benchmark_format=json > new.json` writes JSON only.
#ifndef TAPWEAVE_BENCH_TABLE_REPORTER_H
#define TAPWEAVE_BENCH_TABLE_REPORTER_H

#include <map>
#include <string>
#include <vector>

#include "BenchConfig.h"
#include "benchmark/benchmark.h"

namespace tapweave_bench {

/// Passes every run on to the display reporter that the flags chose and keeps the fastest run
/// of each benchmark for the table. The console gets one line per benchmark (the median of its
/// runs) instead of every run.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    explicit TableReporter(benchmark::BenchmarkReporter* display);

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    void AddConfig(const Config& c) { configs_.push_back(c); }

private:
    struct Verdict;
    struct Verdicts;

    bool Value(const std::string& name, double* ns) const;

    std::string Table() const;
    /// The row of configuration `c` (empty without a module figure), its targets added to
    /// `verdicts`.
    std::string ConfigRow(const Config& c, Verdicts& verdicts) const;
    std::string SilenceRows(Verdict& silenceTarget) const;
    /// Silence on empty lines against the steady path of each configuration.
    std::string QuietRows(Verdict& quietTarget) const;
    std::string BaselineRows() const;
    std::string Instances() const;
    static std::string Memory();

    benchmark::BenchmarkReporter* display_;
    bool console_;
    std::vector<Config> configs_;
    std::map<std::string, double> fastest_;
};

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_TABLE_REPORTER_H
