/*
 * Sits between the benchmark library and its display reporter, passing runs on while keeping the
 * lowest time per item for each benchmark name. Finalize then turns those times into comparison
 * tables, target verdicts and a memory table. Results are found again by name strings such as
 * "module/" plus a configuration key, so benchmarks must be registered under exactly those names.
 * Row functions both return text and record their judgement in a shared Verdicts, so the rows have
 * to be built before the target summary is printed.
 */
#include "TableReporter.h"

#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "DelayModule.h"
#include "DelayModuleAccess.h"
#include "Stk.h"

namespace tapweave_bench {

namespace {

// Target limits.
constexpr double kPeerLimit = 0.6;
// These are inclusive upper bounds on time ratios. The verdict titles and the notes in Table()
// spell the same numbers out as text, so a changed limit has to be changed there too.
constexpr double kSteadyFloorLimit = 1.5;             // multitap
constexpr double kIndependentSteadyFloorLimit = 1.6;  // three lines' work over three chains
constexpr double kLimitLimit = 1.15;                  // the module against its limit loop
constexpr double kMovingFloorLimit = 2.5;
constexpr double kSilenceLimit = 1.1;
constexpr double kQuietLimit = 0.1;  // silence after the tail against the steady path

// `format` must take exactly one double. Text beyond 63 characters is cut off.
std::string Format(const char* format, double a) {
    char text[64];
    snprintf(text, sizeof text, format, a);
    return text;
}

}  // namespace

// The cast also recognises reporters derived from ConsoleReporter. The answer decides both which
// runs are displayed and which stream the tables go to.
TableReporter::TableReporter(benchmark::BenchmarkReporter* display)
    : display_(display), console_(dynamic_cast<benchmark::ConsoleReporter*>(display) != nullptr) {}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    std::vector<Run> shown;
    for (const Run& run : runs) {
        const bool aggregate = run.run_type == Run::RT_Aggregate;
        // The console shows a median per benchmark with repetitions, a run without, and
        // every error; other formats get everything.
        if (!console_ || (aggregate && run.aggregate_name == "median") ||
            (!aggregate && (run.repetitions <= 1 || run.error_occurred))) {
            shown.push_back(run);
        }
        // Aggregates stay out of the minimum because some are not speeds at all: a standard
        // deviation's rate would be read as a time. A run with an error has no usable time.
        if (aggregate || run.error_occurred) continue;
        const auto it = run.counters.find("items_per_second");
        // Division is guarded here: a missing, zero or NaN rate fails the test and the run is left
        // out of the tables.
        if (it == run.counters.end() || !(it->second.value > 0.0)) continue;
        // A rate of 50 million items per second becomes 20 ns. For the instances benchmark an item
        // is one sample of one instance.
        const double ns = 1e9 / it->second.value;             // per host sample
        const std::string name = run.run_name.function_name;  // without "/iterations:1"
        auto best = fastest_.find(name);
        // Repetitions share a name, so this keeps the fastest of them, the one least disturbed by
        // other load on the machine.
        if (best == fastest_.end() || ns < best->second) fastest_[name] = ns;
    }
    // With repetitions on the console, a batch of plain runs can be filtered out entirely; the
    // display is then not called.
    if (!shown.empty()) display_->ReportRuns(shown);
}

void TableReporter::Finalize() {
    // The display finishes first, so that a format with a closing part, such as JSON, is complete
    // before the tables appear. For formats other than the console the tables go to stderr, which
    // leaves stdout parseable.
    display_->Finalize();
    const std::string table = Table() + Instances() + Memory();
    std::ostream& out = console_ ? std::cout : std::cerr;
    out << table << std::flush;
}

// On a missing name `*ns` keeps its old value, so callers have to test the result before they
// divide by it.
bool TableReporter::Value(const std::string& name, double* ns) const {
    auto best = fastest_.find(name);
    if (best == fastest_.end()) return false;
    *ns = best->second;
    return true;
}

/// One verdict for a target over the configurations it covers.
struct TableReporter::Verdict {
    explicit Verdict(const char* target) : what(target) {}
    std::string what;
    int measured = 0;
    int missed = 0;
    double worst = 0.0;
    std::string worstName;
    void Add(bool met, double value, const std::string& name) {
        ++measured;
        if (!met) ++missed;
        // The first value is taken whatever it is. The worst is the largest ratio and need not be
        // a miss: in the steady verdict an independent row at 1.58 (limit 1.6) outranks a multitap
        // row at 1.55 that misses its 1.5.
        if (measured == 1 || value > worst) {
            worst = value;
            worstName = name;
        }
    }
    std::string Line(const char* unit) const {
        std::string line = "  " + what + ": ";
        // Without this a target with no rows would read as met, since nothing was missed.
        if (measured == 0) return line + "not measured\n";
        line += missed == 0 ? "met" : "NOT MET";
        line += " (" + std::to_string(measured - missed) + " of " + std::to_string(measured) +
                " met; worst " + worstName + Format(" %.2f", worst) + unit + ")\n";
        return line;
    }
};

/// The verdicts of the table's targets.
struct TableReporter::Verdicts {
    Verdict peer{"every configuration <= 0.6x its peer, or within its floor limit"};
    Verdict limit{"every configuration <= 1.15x its limit loop"};
    Verdict steady{"x4 and x16, steady L: <= 1.5x the floor (independent 1.6x)"};
    Verdict moving{"x4 and x16, moving L: <= 2.5x the floor"};
    Verdict silence{"silence after sound <= 1.1x silence from reset"};
    Verdict quiet{"silence after the tail <= 0.1x the steady path (tails that end)"};
};

std::string TableReporter::Table() const {
    std::ostringstream out;
    out << "\nns of CPU time, fastest run of each; module through its process entry, peers "
           "from STK,\nfloor = the averager's running update alone (multitap: one chain; "
           "independent: three\nchains in one loop, latencies overlapped; window 1: "
           "pass-through, no chain)\n";
    char line[256];
    snprintf(line, sizeof line, "%-32s %8s %8s %8s %7s %8s %7s %8s %7s  %s\n", "configuration",
             "module", "module", "peer", "module/", "floor", "module/", "limit", "module/",
             "targets");
    out << line;
    snprintf(line, sizeof line, "%-32s %8s %8s %8s %7s %8s %7s %8s %7s\n", "", "/sample",
             "/substep", "/sample", "peer", "/substep", "floor", "/substep", "limit");
    out << line;

    Verdicts verdicts;
    // Each call also adds to the peer, limit, steady and moving verdicts, as far as the row has
    // the results for them.
    for (const Config& c : configs_) out << ConfigRow(c, verdicts);

    out << "(limit = the least work the rules ask of a sub-step in that configuration, as one\n"
           " plain loop: reads, averager updates, tap values, cell adds, lengths and fills)\n";
    out << "(targets per row: peer = at most 0.6x the peer or, met via floor, within the\n"
           " floor limit of its kind, 1.5x steady (independent 1.6x) or 2.5x moving; floor =\n"
           " within that limit, at x4 and x16 only; limit = at most 1.15x the limit loop)\n";

    // Each of the two calls that take a verdict fills a different one, so the order in which the
    // operands are evaluated does not matter.
    out << SilenceRows(verdicts.silence) << QuietRows(verdicts.quiet) << BaselineRows();

    // The counts are final only now; a verdict printed earlier would say "not measured" or cover
    // just some of its rows.
    out << "\ntargets\n"
        << verdicts.peer.Line("x peer") << verdicts.limit.Line("x limit")
        << verdicts.steady.Line("x floor") << verdicts.moving.Line("x floor")
        << verdicts.silence.Line("x") << verdicts.quiet.Line("x steady");
    return out.str();
}

std::string TableReporter::ConfigRow(const Config& c, Verdicts& verdicts) const {
    double module = 0.0, peer = 0.0, floor = 0.0, limit = 0.0;
    const std::string key = ConfigKey(c);
    // The module's own time is the numerator of every ratio, so without it there is no row and no
    // verdict. The other three times are optional and print as "-".
    if (!Value("module/" + key, &module)) return std::string();
    const bool hasLimit = Value("limit/" + key, &limit);
    const bool hasPeer = Value("peer/" + key, &peer);
    const bool hasFloor = Value("floor/" + FloorKey(c), &floor);
    // Ratios use times per host sample throughout; dividing by the factor is for display only. At
    // x16 a module time of 32 ns prints as 2.00 per sub-step.
    const double os = c.oversample;
    const double peerRatio = hasPeer ? module / peer : 0.0;
    const double floorRatio = hasFloor ? module / floor : 0.0;
    // Moving lengths take precedence over the mode: both modes share the moving limit, and only
    // steady rows distinguish multitap from independent.
    const double floorLimit = c.moving      ? kMovingFloorLimit
                              : c.mode == 0 ? kSteadyFloorLimit
                                            : kIndependentSteadyFloorLimit;
    const bool withinFloor = hasFloor && floorRatio <= floorLimit;
    std::string targets;
    if (hasPeer || hasFloor) {
        // Either route is enough. A steady multitap row at 0.72 of its peer misses 0.6, but still
        // meets the target when it runs at 1.4 times the floor. The verdict records 0.72 all the
        // same, so a target that is met can show a worst value above 0.6.
        const bool met = (hasPeer && peerRatio <= kPeerLimit) || withinFloor;
        verdicts.peer.Add(met, peerRatio, key);
        targets += met ? (hasPeer && peerRatio <= kPeerLimit ? "peer: met" : "peer: met via floor")
                       : "peer: NOT MET";
    }
    // Below x4 the floor ratio is printed without a verdict of its own, though it can still meet
    // the peer target above.
    if (c.oversample >= 4 && hasFloor) {
        (c.moving ? verdicts.moving : verdicts.steady).Add(withinFloor, floorRatio, key);
        targets += withinFloor ? "; floor: met" : "; floor: NOT MET";
    }
    if (hasLimit) {
        const bool met = module / limit <= kLimitLimit;
        verdicts.limit.Add(met, module / limit, key);
        targets += met ? "; limit: met" : "; limit: NOT MET";
    }
    char line[256];
    // The strings from Format are temporaries that live until the end of this full expression, so
    // their c_str() pointers hold for the call but must not be kept beyond it.
    snprintf(line, sizeof line, "%-32s %8.2f %8.2f %8s %7s %8s %7s %8s %7s  %s\n", key.c_str(),
             module, module / os, hasPeer ? Format("%.2f", peer).c_str() : "-",
             hasPeer ? Format("%.3f", peerRatio).c_str() : "-",
             hasFloor ? Format("%.2f", floor / os).c_str() : "-",
             hasFloor ? Format("%.2f", floorRatio).c_str() : "-",
             hasLimit ? Format("%.2f", limit / os).c_str() : "-",
             hasLimit ? Format("%.2f", module / limit).c_str() : "-", targets.c_str());
    return line;
}

std::string TableReporter::SilenceRows(Verdict& silenceTarget) const {
    std::ostringstream out;
    char line[256];
    bool silenceHeader = false;
    for (int16_t mode = 0; mode <= 1; ++mode) {
        double after = 0.0, reset = 0.0;
        // A ratio needs both times, so a mode with only one of them is skipped.
        if (!Value(SilenceName(mode, true), &after) || !Value(SilenceName(mode, false), &reset)) {
            continue;
        }
        // The heading waits for the first complete row; a run without silence results prints no
        // empty section.
        if (!silenceHeader) {
            snprintf(line, sizeof line,
                     "\n10 s of silence at x%d, \"Damping\" %.1f (ns per host sample)\n"
                     "%-32s %12s %12s %8s\n",
                     kSilenceFactor, kSilenceDamping, "mode", "after burst", "from reset", "ratio");
            out << line;
            silenceHeader = true;
        }
        const double ratio = after / reset;
        silenceTarget.Add(ratio <= kSilenceLimit, ratio, ModeName(mode));
        snprintf(line, sizeof line, "%-32s %12.2f %12.2f %8.3f  %s\n", ModeName(mode), after, reset,
                 ratio, ratio <= kSilenceLimit ? "met" : "NOT MET");
        out << line;
    }
    return out.str();
}

std::string TableReporter::QuietRows(Verdict& quietTarget) const {
    std::ostringstream out;
    char line[256];
    bool header = false;
    for (const Config& c : configs_) {
        double steady = 0.0, reset = 0.0, tail = 0.0;
        // Only steady configurations qualify, since the silent runs are compared with the module's
        // steady time for the same configuration.
        if (c.moving || !Value("module/" + ConfigKey(c), &steady) ||
            !Value(QuietName(c, false), &reset) || !Value(QuietName(c, true), &tail)) {
            continue;
        }
        if (!header) {
            snprintf(line, sizeof line,
                     "\nsilence, ns per host sample, against the steady path with sound\n"
                     "%-32s %8s %10s %10s %8s %8s\n",
                     "configuration", "steady", "from reset", "after tail", "reset/", "tail/");
            out << line;
            header = true;
        }
        // A tail that never ends keeps the full path by design (docs/silence.md): no target.
        const double ratio = tail / steady;
        // The time itself tells whether the tail ended. With a steady path of 40 ns, a tail of 3
        // ns gives 0.075 and is met, 8 ns gives 0.2 and is a miss, and 38 ns gives 0.95, which
        // counts as a tail that never ends and stays out of the verdict.
        const bool ended = ratio <= 0.5;
        if (ended) quietTarget.Add(ratio <= kQuietLimit, ratio, ConfigKey(c));
        snprintf(line, sizeof line, "%-32s %8.2f %10.2f %10.2f %8.3f %8.3f  %s\n",
                 ConfigKey(c).c_str(), steady, reset, tail, reset / steady, ratio,
                 !ended                 ? "tail never ends"
                 : ratio <= kQuietLimit ? "met"
                                        : "NOT MET");
        out << line;
    }
    return out.str();
}

std::string TableReporter::BaselineRows() const {
    std::ostringstream out;
    char line[256];
    bool baselineHeader = false;
    for (const Config& c : configs_) {
        double module = 0.0, baseline = 0.0;
        const std::string key = ConfigKey(c);
        // Without a baseline library there are no "baseline/" results, so the whole section stays
        // empty. A ratio below 1 means this build is the faster one; no target depends on it.
        if (!Value("module/" + key, &module) || !Value("baseline/" + key, &baseline)) continue;
        if (!baselineHeader) {
            snprintf(line, sizeof line,
                     "\nthis build against TAPWEAVE_BENCH_BASELINE (ns per host sample)\n"
                     "%-32s %8s %8s %8s\n",
                     "configuration", "module", "baseline", "ratio");
            out << line;
            baselineHeader = true;
        }
        snprintf(line, sizeof line, "%-32s %8.2f %8.2f %8.3f\n", key.c_str(), module, baseline,
                 module / baseline);
        out << line;
    }
    return out.str();
}
std::string TableReporter::Instances() const {
    std::ostringstream out;
    char line[200];
    bool header = false;
    for (int16_t mode = 0; mode <= 1; ++mode) {
        double one = 0.0;
        // The single instance is the reference for the last column, so a mode without it gets no
        // rows, even if larger counts were measured.
        if (!Value(InstancesName(mode, 1), &one)) continue;
        if (!header) {
            snprintf(line, sizeof line,
                     "\n%s instances at x%d, \"Damping\" %.1f, moving L, one block each in "
                     "turn\n%-32s %10s %14s %10s\n",
                     "N", kInstancesFactor, kInstancesDamping, "instances", "N", "ns/inst-sample",
                     "against 1");
            out << line;
            header = true;
        }
        for (int32_t count : kInstanceCounts) {
            double ns = 0.0;
            if (!Value(InstancesName(mode, count), &ns)) continue;
            // Times are already per instance, so a ratio of 1.5 means that each instance costs
            // half as much again as when it runs alone.
            snprintf(line, sizeof line, "%-32s %10d %14.2f %10.3f\n", ModeName(mode), count, ns,
                     ns / one);
            out << line;
        }
    }
    if (header) {
        // What a block touches in each line that the mode uses: the read position's
        // stretch of a block's sub-steps and, ahead of it, the cells up to the longest tap;
        // in each history, the block's stretch and the window behind it.
        const AveragerShape shape = ShapeOf(kInstancesFactor, kInstancesDamping);
        const double block = static_cast<double>(kBlock) * kInstancesFactor;
        const double longest =
            static_cast<double>(TapSubSteps(kSteadyL[2] + kGlideDepth, kInstancesFactor));
        // One line's stretch plus one history's stretch, in bytes. For example, a longest tap of
        // 8000 cells, a block of 2000 and a window of 500 give (10000 + 2500) * 4 = 50000 bytes,
        // printed as 49 KB for multitap and, with three such sets, 146 KB for independent.
        const double perSet = ((longest + block) + (shape.window + block)) * sizeof(float);
        char note[400];
        // sysconf gives 0 or -1 for a cache size it does not know; the integer division turns both
        // into 0 KB.
        snprintf(note, sizeof note,
                 "(touched per instance and block: about %.0f KB multitap, %.0f KB "
                 "independent, the longest tap and a block of sub-steps per line, the window "
                 "and a block per history; caches here: L1d %ld KB, L2 %ld KB, L3 %ld KB)\n",
                 perSet / 1024.0, 3.0 * perSet / 1024.0, sysconf(_SC_LEVEL1_DCACHE_SIZE) / 1024,
                 sysconf(_SC_LEVEL2_CACHE_SIZE) / 1024, sysconf(_SC_LEVEL3_CACHE_SIZE) / 1024);
        out << note;
    }
    return out.str();
}

// Needs no benchmark results: it opens real modules and asks each what it holds, so this table
// appears even when a filter leaves the others empty.
std::string TableReporter::Memory() {
    std::ostringstream out;
    out << "\nmemory held per instance (object + 3 lines + 3 averager histories)\n";
    char line[160];
    snprintf(line, sizeof line, "%-8s %14s %14s %16s %16s\n", "factor", "44.1 kHz", "48 kHz",
             "peer 1 line 44.1k", "peer 3 lines 44.1k");
    out << line;
    const int16_t factors[] = {1, 2, 4, 8, 16};
    for (int16_t os : factors) {
        size_t bytes[2];
        const float rates[2] = {44100.0f, 48000.0f};
        for (int r = 0; r < 2; ++r) {
            // A fresh module for each rate keeps memory held for the first rate out of the second
            // figure. Factor and rate are set before Open, and the bytes are read before Close.
            tapweave::DelayModule module(nullptr, 0);
            tapweave::DelayModuleAccess access(module);
            access.Oversample() = os;
            module.SetSampleRate(rates[r]);
            module.Open();
            bytes[r] = access.HeldBytes();
            module.Close();
        }
        // One second at 44.1 kHz plus the extra cell that an STK line keeps beyond its maximum
        // delay. At x16 with 8-byte samples that is 705601 * 8 = 5644808 bytes, or 5.38 MB.
        const size_t peerLine = (os * 44100u + 1) * sizeof(stk::StkFloat);
        snprintf(line, sizeof line, "x%-7d %11.2f MB %11.2f MB %13.2f MB %13.2f MB\n", os,
                 bytes[0] / 1048576.0, bytes[1] / 1048576.0, peerLine / 1048576.0,
                 3 * peerLine / 1048576.0);
        out << line;
    }
    out << "(sizeof(DelayModule) = " << sizeof(tapweave::DelayModule) << " bytes)\n";
    return out.str();
}

}  // namespace tapweave_bench
