// lv2_studio: what an LV2 plug-in costs a studio host that keeps many instances around, and how
// its expensive control ("Oversample": a change rebuilds the delay lines) behaves for the host's
// audio thread. Speaks only the LV2 C interface (ports from the bundle's Turtle), so it
// measures any build of the bundle, with or without the LV2 worker. Prints tables, times
// nothing it checks (not a test: the figures depend on the machine and its load).
//
//   idle      N activated instances left idle: the process's CPU and threads
//   memory    resident memory of idle instances at 1x and 16x
//   fifo      the first run() after a change made between activate() and run(), on a
//             SCHED_FIFO thread pinned to one CPU with everything else of the process
//   landing   how many run() calls a live change takes to be heard, offline and paced
//
// Every measurement runs in a child process of its own: library-wide threads and memory of one
// cannot leak into the next, and a child that hangs is killed by the watchdog.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "Lv2Rig.h"

namespace tapweave_bench {
namespace {

struct Options {
    std::string library = QV_LV2_LIBRARY;
    std::string uri = QV_LV2_URI;
    std::string oversample = "Oversample";
    std::vector<std::string> sections = {"idle", "memory", "fifo", "landing"};
    std::vector<int> instances = {1, 10, 100, 500};
    double idle_seconds = 5.0;
    int memory_instances = 100;
    std::vector<double> rates = {48000.0, 192000.0};
    std::string worker = "both";
    double watchdog = 10.0;
    int priority = 80;
    int cpu = -1;
    int trials = 5;
    double landing_limit = 10.0;
    double offline_limit = 120.0;
};

constexpr uint32_t kBlock = 512;  // idle, memory and fifo
constexpr uint32_t kLandingBlock = 256;
constexpr double kLandingRate = 48000.0;

std::vector<bool> WorkerModes(const Options& o) {
    if (o.worker == "on") return {true};
    if (o.worker == "off") return {false};
    return {false, true};
}

const char* YesNo(bool on) {
    return on ? "yes" : "no";
}

// What a child that could not measure writes: "error <why>".
bool IsError(const ChildOutcome& outcome) {
    return outcome.status == ChildOutcome::kDone && outcome.text.rfind("error ", 0) == 0;
}

// A child's outcome as a table cell when it is not a result.
std::string Unmeasured(const ChildOutcome& outcome, double watchdog) {
    char text[96];
    if (outcome.status == ChildOutcome::kHung) {
        snprintf(text, sizeof text, "hang (killed after %g s)", watchdog);
        return text;
    }
    if (outcome.status == ChildOutcome::kFailed) return "failed (" + outcome.why + ")";
    return outcome.text;
}

void SleepUntil(double when) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(when);
    t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

// Idle -------------------------------------------------------------------------------------

// In the child: "<host threads> <threads while idle> <cpu %> <threads after cleanup>".
std::string IdleChild(const PluginFacts& facts, int count, bool worker, double seconds) {
    std::unique_ptr<HostWorker> host_worker(worker ? new HostWorker : nullptr);
    std::string error;
    const LV2_Descriptor* descriptor = LoadDescriptor(facts, error);
    if (descriptor == nullptr) return "error " + error;
    const int host = ThreadCount();
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < count; ++i) {
        instances.emplace_back(new Instance(facts, descriptor, 48000.0, kBlock, host_worker.get()));
        if (!instances.back()->Ok()) return "error instantiate() failed";
        instances.back()->Activate();
        instances.back()->Run(kBlock);
    }
    const int idle = ThreadCount();
    const double cpu = ProcessCpuSeconds(), start = MonotonicSeconds();
    SleepUntil(start + seconds);
    const double percent = 100.0 * (ProcessCpuSeconds() - cpu) / (MonotonicSeconds() - start);
    instances.clear();
    std::ostringstream out;
    out << host << ' ' << idle << ' ' << percent << ' ' << ThreadCount();
    return out.str();
}

void IdleSection(const PluginFacts& facts, const Options& o) {
    printf(
        "\n## Idle cost: activated instances at 48 kHz, default controls, one block each, then\n"
        "## %g s idle (CPU of the whole process over those seconds; threads beyond the host's,\n"
        "## which are this program's and its worker's)\n\n",
        o.idle_seconds);
    printf(
        "| instances | worker offered | CPU %% of a core | threads beyond host's (idle) | "
        "left after cleanup | goal (100 idle: <= 1%%, <= 2 threads) |\n");
    printf("|---:|---|---:|---:|---:|---|\n");
    for (bool worker : WorkerModes(o)) {
        for (int count : o.instances) {
            const ChildOutcome r =
                RunInChild([&] { return IdleChild(facts, count, worker, o.idle_seconds); },
                           o.idle_seconds + o.watchdog + 0.05 * count);
            if (r.status != ChildOutcome::kDone || IsError(r)) {
                printf("| %d | %s | %s | | | |\n", count, YesNo(worker),
                       Unmeasured(r, o.idle_seconds + o.watchdog).c_str());
                continue;
            }
            int host = 0, idle = 0, after = 0;
            double percent = 0.0;
            std::istringstream(r.text) >> host >> idle >> percent >> after;
            const char* goal = count != 100                         ? ""
                               : percent <= 1.0 && idle - host <= 2 ? "met"
                                                                    : "NOT MET";
            printf("| %d | %s | %.2f | %d | %d | %s |\n", count, YesNo(worker), percent,
                   idle - host, after - host, goal);
            fflush(stdout);
        }
    }
}

// Memory -----------------------------------------------------------------------------------

// In the child: the resident bytes that `count` idle instances added.
std::string MemoryChild(const PluginFacts& facts, int oversample, int count, double rate,
                        float factor) {
    std::string error;
    const LV2_Descriptor* descriptor = LoadDescriptor(facts, error);
    if (descriptor == nullptr) return "error " + error;
    const double before = ResidentBytes();
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < count; ++i) {
        instances.emplace_back(new Instance(facts, descriptor, rate, kBlock, nullptr));
        if (!instances.back()->Ok()) return "error instantiate() failed";
        instances.back()->Set(oversample, factor);
        instances.back()->Activate();
        instances.back()->Run(kBlock);
    }
    return std::to_string(ResidentBytes() - before);
}

void MemorySection(const PluginFacts& facts, const Options& o, int oversample) {
    printf(
        "\n## Idle memory: %d activated instances, \"%s\" set before activate(), one block of\n"
        "## silence each; VmRSS minus the process's before instantiating\n\n",
        o.memory_instances, o.oversample.c_str());
    printf(
        "| rate | 1x MB | 1x MB per instance | 16x MB | 16x MB per instance | 16x / 1x | "
        "goal (16x <= 2 x 1x) |\n");
    printf("|---:|---:|---:|---:|---:|---:|---|\n");
    // Touching the lines of many instances at 16x and 192 kHz takes long on a loaded machine:
    // the watchdog only catches a child that never ends.
    const double n = o.memory_instances, budget = 6 * o.watchdog + 0.5 * n;
    for (double rate : o.rates) {
        double mb[2] = {-1.0, -1.0};
        std::string cell[2];
        for (int k = 0; k < 2; ++k) {
            const float factor = k == 0 ? 1.0f : 16.0f;
            const ChildOutcome r = RunInChild(
                [&] { return MemoryChild(facts, oversample, o.memory_instances, rate, factor); },
                budget);
            if (r.status != ChildOutcome::kDone || IsError(r)) {
                cell[k] = Unmeasured(r, budget) + " |";
                continue;
            }
            mb[k] = std::stod(r.text) / 1048576.0;
            char text[32];
            snprintf(text, sizeof text, "%.1f | %.2f", mb[k], mb[k] / n);
            cell[k] = text;
        }
        if (mb[0] < 0.0 || mb[1] < 0.0) {
            printf("| %g | %s | %s | | |\n", rate, cell[0].c_str(), cell[1].c_str());
            continue;
        }
        const double ratio = mb[1] / mb[0];
        printf("| %g | %s | %s | %.2f | %s |\n", rate, cell[0].c_str(), cell[1].c_str(), ratio,
               ratio <= 2.0 ? "met" : "NOT MET");
        fflush(stdout);
    }
}

// First run under SCHED_FIFO ---------------------------------------------------------------

struct FifoCase {
    bool same_thread;  // activate() on the FIFO thread too
    double rate;
    bool worker;
};

// Every thread the child makes from here on inherits this CPU.
std::string PinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        return std::string("error sched_setaffinity: ") + strerror(errno);
    }
    return "";
}

// In the child: "ms <duration of the first run()>" or "skip <why FIFO could not be set>".
std::string FifoChild(const PluginFacts& facts, const Options& o, int oversample, FifoCase c) {
    const std::string pinned = PinToCpu(o.cpu);
    if (!pinned.empty()) return pinned;
    std::unique_ptr<HostWorker> host_worker(c.worker ? new HostWorker : nullptr);
    std::string error;
    const LV2_Descriptor* descriptor = LoadDescriptor(facts, error);
    if (descriptor == nullptr) return "error " + error;
    Instance instance(facts, descriptor, c.rate, kBlock, host_worker.get());
    if (!instance.Ok()) return "error instantiate() failed";
    instance.Set(oversample, 1.0f);
    if (!c.same_thread) instance.Activate();
    std::string result;
    std::thread audio([&] {
        sched_param param = {};
        param.sched_priority = o.priority;
        const int failed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (failed != 0) {
            result = std::string("skip SCHED_FIFO ") + std::to_string(o.priority) + ": " +
                     strerror(failed);
            return;
        }
        // A host's audio thread has long had its heap arena (which the C library makes at a
        // thread's first allocation): so has this one, before anything is timed.
        free(malloc(64));
        if (c.same_thread) instance.Activate();
        instance.Set(oversample, 16.0f);
        const double start = MonotonicSeconds();
        instance.RunOnly(kBlock);
        result = "ms " + std::to_string(1e3 * (MonotonicSeconds() - start));
    });
    audio.join();
    return result;
}

// One cell: the first run's duration, or why there is none. Sets `skip` when FIFO is refused.
std::string FifoCell(const PluginFacts& facts, const Options& o, int oversample, FifoCase c,
                     double block_ms, bool& met, std::string& skip) {
    const ChildOutcome r =
        RunInChild([&] { return FifoChild(facts, o, oversample, c); }, o.watchdog);
    met = false;
    if (r.status != ChildOutcome::kDone || IsError(r)) return Unmeasured(r, o.watchdog);
    if (r.text.rfind("skip ", 0) == 0) {
        skip = r.text.substr(5);
        return "";
    }
    const double ms = std::stod(r.text.substr(3));
    met = ms <= block_ms;
    char text[32];
    snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
}

void FifoSection(const PluginFacts& facts, Options o, int oversample) {
    if (o.cpu < 0) {
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        for (int k = 0; k < CPU_SETSIZE; ++k) {
            if (CPU_ISSET(k, &set)) o.cpu = k;
        }
    }
    printf(
        "\n## First run under SCHED_FIFO %d, the process pinned to CPU %d: activate() at 1x,\n"
        "## \"%s\" set to 16x, then the first run() of %u frames, timed; (a) activate() on an\n"
        "## ordinary thread, run() on a FIFO thread; (b) both on one FIFO thread\n\n",
        o.priority, o.cpu, o.oversample.c_str(), kBlock);
    printf(
        "| rate | block ms | worker offered | (a) first run() | (b) first run() | "
        "goal (first run <= one block) |\n");
    printf("|---:|---:|---|---:|---:|---|\n");
    for (double rate : o.rates) {
        for (bool worker : WorkerModes(o)) {
            const double block_ms = 1e3 * kBlock / rate;
            std::string skip;
            bool met_a = false, met_b = false;
            const std::string a =
                FifoCell(facts, o, oversample, {false, rate, worker}, block_ms, met_a, skip);
            const std::string b =
                skip.empty()
                    ? FifoCell(facts, o, oversample, {true, rate, worker}, block_ms, met_b, skip)
                    : "";
            if (!skip.empty()) {
                printf("\nskipped: cannot set %s\n", skip.c_str());
                return;
            }
            printf("| %g | %.2f | %s | %s | %s | %s |\n", rate, block_ms, YesNo(worker), a.c_str(),
                   b.c_str(), met_a && met_b ? "met" : "NOT MET");
            fflush(stdout);
        }
    }
}

// Landing of a live change -----------------------------------------------------------------

constexpr int kNotLanded = -1;
constexpr int kAmbiguous = -2;  // the twins differed before the change
constexpr int kWarmBlocks = 100;
constexpr uint32_t kClickPeriod = 97;  // frames; prime, so clicks fall everywhere in a block

// The changed instance and its twin, fed the same click train; true when their outputs differ.
struct Twins {
    Instance changed, twin;
    uint64_t frame = 0;
    Twins(const PluginFacts& facts, const LV2_Descriptor* d, HostWorker* worker)
        : changed(facts, d, kLandingRate, kLandingBlock, worker),
          twin(facts, d, kLandingRate, kLandingBlock, worker) {}
    bool RunBlockDiffers() {
        for (uint32_t k = 0; k < kLandingBlock; ++k, ++frame) {
            const float click = frame % kClickPeriod == 0 ? 1.0f : 0.0f;
            changed.Input()[k] = click;
            twin.Input()[k] = click;
        }
        changed.Run(kLandingBlock);
        twin.Run(kLandingBlock);
        return memcmp(changed.Output(), twin.Output(), sizeof(float) * kLandingBlock) != 0;
    }
};

struct Landing {
    int run = kNotLanded;  ///< 1 = the first run that sees the new value
    double wall_ms = 0.0;  ///< from writing the value to the end of the run that differs
};

// One trial: the run whose output first differs from the twin's.
Landing LandingTrial(const PluginFacts& facts, const LV2_Descriptor* d, int oversample,
                     HostWorker* worker, bool paced, int limit) {
    Twins twins(facts, d, worker);
    if (!twins.changed.Ok() || !twins.twin.Ok()) return {};
    twins.changed.Set(oversample, 1.0f);
    twins.twin.Set(oversample, 1.0f);
    twins.changed.Activate();
    twins.twin.Activate();
    const double block_seconds = kLandingBlock / kLandingRate;
    double next = MonotonicSeconds(), written = 0.0;
    for (int run = -kWarmBlocks; run <= limit; ++run) {
        if (run == 1) {
            written = MonotonicSeconds();
            twins.changed.Set(oversample, 4.0f);
        }
        if (twins.RunBlockDiffers()) {
            if (run < 1) return {kAmbiguous, 0.0};
            return {run, 1e3 * (MonotonicSeconds() - written)};
        }
        if (paced) {
            next += block_seconds;
            SleepUntil(next);
        }
    }
    return {};
}

// In the child: each trial's landing run and wall milliseconds, space-separated.
std::string LandingChild(const PluginFacts& facts, const Options& o, int oversample, bool worker,
                         bool paced) {
    std::unique_ptr<HostWorker> host_worker(worker ? new HostWorker : nullptr);
    std::string error;
    const LV2_Descriptor* descriptor = LoadDescriptor(facts, error);
    if (descriptor == nullptr) return "error " + error;
    const double seconds = paced ? o.landing_limit : o.offline_limit;
    const int limit = static_cast<int>(seconds * kLandingRate / kLandingBlock);
    std::ostringstream out;
    for (int t = 0; t < o.trials; ++t) {
        const Landing landing =
            LandingTrial(facts, descriptor, oversample, host_worker.get(), paced, limit);
        out << landing.run << ' ' << landing.wall_ms << ' ';
    }
    return out.str();
}

// "median (min-max)" of the runs, their audio and their wall time, or what went wrong.
std::string LandingCells(std::vector<Landing> trials, double limit) {
    char text[200];
    auto is = [](int run) { return [run](const Landing& l) { return l.run == run; }; };
    if (std::any_of(trials.begin(), trials.end(), is(kAmbiguous))) {
        return "ambiguous: outputs differ before the change | |";
    }
    const auto never = std::count_if(trials.begin(), trials.end(), is(kNotLanded));
    trials.erase(std::remove_if(trials.begin(), trials.end(), is(kNotLanded)), trials.end());
    if (trials.empty()) {
        snprintf(text, sizeof text, "not landed within %g s of audio | |", limit);
        return text;
    }
    std::vector<int> runs;
    std::vector<double> walls;
    for (const Landing& l : trials) {
        runs.push_back(l.run);
        walls.push_back(l.wall_ms);
    }
    std::sort(runs.begin(), runs.end());
    std::sort(walls.begin(), walls.end());
    const size_t mid = runs.size() / 2;
    const double ms = 1e3 * kLandingBlock / kLandingRate;
    snprintf(text, sizeof text, "%d (%d-%d)%s | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f)", runs[mid],
             runs.front(), runs.back(), never > 0 ? ", some never" : "", (runs[mid] - 1) * ms,
             (runs.front() - 1) * ms, (runs.back() - 1) * ms, walls[mid], walls.front(),
             walls.back());
    return text;
}

void LandingSection(const PluginFacts& facts, const Options& o, int oversample) {
    printf(
        "\n## Landing of a live change: after %d blocks at 1x, \"%s\" set to 4x; blocks of %u\n"
        "## at %g kHz, a click every %u frames; the change has landed in the first block whose\n"
        "## output differs from a twin instance that never changes (a rebuild starts its lines\n"
        "## empty, so the old echoes go missing); offline: one run() after another, paced: runs\n"
        "## start a block's time apart; median (min-max) of %d trials\n\n",
        kWarmBlocks, o.oversample.c_str(), kLandingBlock, kLandingRate / 1e3, kClickPeriod,
        o.trials);
    printf(
        "| worker offered | runs | landing run (1 = the run that sees the change) | "
        "ms of audio at 1x after the change | wall ms from the change to landing |\n");
    printf("|---|---|---:|---:|---:|\n");
    for (bool worker : WorkerModes(o)) {
        for (bool paced : {false, true}) {
            const double budget =
                o.watchdog + o.trials * (paced ? o.landing_limit + 1.0 : o.offline_limit * 0.05);
            const ChildOutcome r = RunInChild(
                [&] { return LandingChild(facts, o, oversample, worker, paced); }, budget);
            std::string cells;
            if (r.status != ChildOutcome::kDone || IsError(r)) {
                cells = Unmeasured(r, budget) + " | |";
            } else {
                std::vector<Landing> trials;
                std::istringstream in(r.text);
                for (Landing l; in >> l.run >> l.wall_ms;) trials.push_back(l);
                cells = LandingCells(trials, paced ? o.landing_limit : o.offline_limit);
            }
            printf("| %s | %s | %s |\n", YesNo(worker), paced ? "paced (real time)" : "offline",
                   cells.c_str());
            fflush(stdout);
        }
    }
}

// Main -------------------------------------------------------------------------------------

// In the child: whether the plug-in has the worker interface.
std::string WorkerInterfaceChild(const PluginFacts& facts) {
    std::string error;
    const LV2_Descriptor* d = LoadDescriptor(facts, error);
    if (d == nullptr) return "error " + error;
    const bool has =
        d->extension_data != nullptr && d->extension_data(LV2_WORKER__interface) != nullptr;
    return has ? "yes" : "no (a worker offered by the host goes unused)";
}

void AddOptions(CLI::App& app, Options& o) {
    app.add_option("--library", o.library, "the plug-in's shared library (its folder: the bundle)");
    app.add_option("--uri", o.uri, "the plug-in's URI");
    app.add_option("--oversample-symbol", o.oversample, "the symbol of the expensive control");
    app.add_option("--sections", o.sections, "idle, memory, fifo, landing (comma-separated)")
        ->delimiter(',')
        ->check(CLI::IsMember({"idle", "memory", "fifo", "landing"}));
    app.add_option("--instances", o.instances, "idle: instance counts")->delimiter(',');
    app.add_option("--idle-seconds", o.idle_seconds, "idle: seconds left idle");
    app.add_option("--memory-instances", o.memory_instances, "memory: instances");
    app.add_option("--rates", o.rates, "memory and fifo: sample rates")->delimiter(',');
    app.add_option("--worker", o.worker, "offer the LV2 worker: on, off or both")
        ->check(CLI::IsMember({"on", "off", "both"}));
    app.add_option("--watchdog", o.watchdog, "seconds before a child counts as hung");
    app.add_option("--priority", o.priority, "fifo: SCHED_FIFO priority");
    app.add_option("--cpu", o.cpu, "fifo: the CPU to pin to (default: the last one allowed)");
    app.add_option("--trials", o.trials, "landing: trials per arrangement");
    app.add_option("--landing-limit", o.landing_limit, "landing: seconds of audio to wait, paced");
    app.add_option("--offline-limit", o.offline_limit, "landing: the same, offline");
}

int Main(int argc, char** argv) {
    CLI::App app{"lv2_studio: an LV2 plug-in's idle cost, memory and expensive control changes"};
    Options o;
    AddOptions(app, o);
    CLI11_PARSE(app, argc, argv);
    std::string error;
    const PluginFacts facts = PluginFacts::Read(o.library, o.uri, error);
    if (!error.empty()) {
        fprintf(stderr, "lv2_studio: %s\n", error.c_str());
        return 1;
    }
    const ChildOutcome probe = RunInChild([&] { return WorkerInterfaceChild(facts); }, o.watchdog);
    printf("# lv2_studio: %s\n# library %s\n# worker interface: %s\n", o.uri.c_str(),
           o.library.c_str(), Unmeasured(probe, o.watchdog).c_str());
    const int oversample = facts.PortIndex(o.oversample);
    auto wanted = [&](const char* s) {
        return std::find(o.sections.begin(), o.sections.end(), s) != o.sections.end();
    };
    if (wanted("idle")) IdleSection(facts, o);
    if (oversample < 0) {
        printf("\nno control port \"%s\": memory, fifo and landing skipped\n",
               o.oversample.c_str());
        return 0;
    }
    if (wanted("memory")) MemorySection(facts, o, oversample);
    if (wanted("fifo")) FifoSection(facts, o, oversample);
    if (wanted("landing")) LandingSection(facts, o, oversample);
    return 0;
}

}  // namespace
}  // namespace tapweave_bench

int main(int argc, char** argv) {
    return tapweave_bench::Main(argc, argv);
}
