// process.real-time: every call must take less of its own time than its block lasts. Time the
// machine's load takes from a call (waiting for a CPU) is told apart from the module's own.
#include <stdio.h>

#include <algorithm>

#include "CallCost.h"
#include "ProcessChecks.h"

namespace qvhost::validate {

namespace {

/// One timed run of process.real-time: a fresh instance, `warmup` calls, then the timed calls of
/// `block` samples at the given offsets, with what each cost.
bool TimedRun(Context& context, const char* name, const RigSetup& setup, const Signals& signals,
              const std::vector<int32_t>& offsets, int32_t block, int warmup,
              std::vector<CallCost>* costs) {
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return false;
    rig->SetPhase("timed calls");
    rig->MeasureCosts();
    costs->clear();
    for (size_t i = 0; i < offsets.size(); ++i) {
        rig->Block(signals, static_cast<int64_t>(i) * block, block, offsets[i], nullptr);
        if (static_cast<int>(i) >= warmup) costs->push_back(rig->LastCallCost());
    }
    rig->Close();
    return true;
}

/// Warm-up calls before the timed ones of process.real-time.
constexpr int kRealTimeWarmup = 4;

/// One configuration of process.real-time, with the input and offsets its run uses.
struct TimedConfiguration {
    RigSetup setup;
    int32_t block = 0;
    double duration = 0.0;  ///< seconds the block lasts
    Signals signals;
    std::vector<int32_t> offsets;
};

/// What process.real-time has found so far.
struct RealTimeFindings {
    double worst = 0.0;  ///< the slowest median, as a share of the block's duration
    std::string worst_text;
    std::string blocked_text;  ///< the first call late because it blocked, if any
    std::string busy_text;     ///< the first call late while busy on a CPU, if any
    int configurations = 0;
    int64_t late = 0;          ///< calls late on the wall clock but not of their own time
    int64_t blocked_late = 0;  ///< calls whose own time exceeded it, and that blocked
    int64_t busy_late = 0;     ///< and those that never blocked
    int64_t total = 0;
    double late_wait = 0.0;  ///< seconds the late calls waited for a CPU
};

/// The median of the calls' own times.
double MedianOwn(const std::vector<CallCost>& costs) {
    std::vector<double> own;
    for (const CallCost& cost : costs) own.push_back(cost.Own());
    return UpperMedian(own);
}

/// Text for a call late by its own doing: how long, and whether it blocked or computed.
std::string OwnLateText(const TimedConfiguration& c, size_t index, int calls,
                        const CallCost& cost) {
    char text[320];
    const double own = cost.Own();
    const std::string how = cost.voluntary > 0
                                ? "it gave up its CPU " + std::to_string(cost.voluntary) +
                                      (cost.voluntary == 1 ? " time" : " times") +
                                      " of its own accord: it slept, waited on a lock or on I/O"
                                : "busy on a CPU all along";

    snprintf(text, sizeof text,
             "call %zu of %d took %.3f ms of its own, %.1f x the %.3f ms the block lasts "
             "(%.3f ms of CPU time, %.3f ms waiting for a CPU; ",
             index + 1, calls, own * 1e3, own / c.duration, c.duration * 1e3, cost.cpu * 1e3,
             cost.wait * 1e3);
    return text + how + "; " + c.setup.label + ")";
}

/// Sorts the late calls of one run: those the machine's load explains (the time the call
/// waited for a CPU makes up the excess) and those late by the module's own doing.
void JudgeCalls(const TimedConfiguration& c, int calls, const std::vector<CallCost>& costs,
                RealTimeFindings* findings) {
    for (size_t i = 0; i < costs.size(); ++i) {
        const CallCost& cost = costs[i];
        if (cost.Own() <= c.duration) {
            if (cost.wall > c.duration) {
                ++findings->late;
                findings->late_wait += cost.wait;
            }
            continue;
        }
        if (cost.voluntary > 0) {
            if (findings->blocked_late++ == 0)
                findings->blocked_text = OwnLateText(c, i, calls, cost);
        } else if (findings->busy_late++ == 0) {
            findings->busy_text = OwnLateText(c, i, calls, cost);
        }
    }
}

/// Times one configuration; false when an instance could not be made.
bool TimeConfiguration(Context& context, const char* name, TimedConfiguration& c, Random& rng,
                       RealTimeFindings* findings) {
    const int calls = context.plan.realtime_calls;
    const int64_t frames = static_cast<int64_t>(kRealTimeWarmup + calls) * c.block;
    c.signals = NormalSignals(context.model, rng, frames);
    for (int i = 0; i < kRealTimeWarmup + calls; ++i)
        c.offsets.push_back(static_cast<int32_t>(rng.Int(0, 7)));
    std::vector<CallCost> costs;
    if (!TimedRun(context, name, c.setup, c.signals, c.offsets, c.block, kRealTimeWarmup, &costs)) {
        return false;
    }
    ++findings->configurations;
    findings->total += static_cast<int64_t>(costs.size());
    // The median of the calls' own times: a module that needs more than the block's duration
    // for most of its calls cannot keep up.
    const double median = MedianOwn(costs);
    const double ratio = median / c.duration;
    if (ratio > findings->worst) {
        findings->worst = ratio;
        char text[200];
        snprintf(text, sizeof text,
                 "the median of %d calls took %.3f ms, %.2f x the %.3f ms the block lasts (", calls,
                 median * 1e3, ratio, c.duration * 1e3);
        findings->worst_text = text + c.setup.label + ")";
    }
    JudgeCalls(c, calls, costs, findings);
    return true;
}

/// A call that never gave up its CPU and still ran longer than its block lasts is the module's
/// doing, with one exception a busy machine brings: time the hypervisor took from a virtual CPU,
/// and clocks that disagree between CPUs, can add up to milliseconds to a thread's CPU time now
/// and then (seen here: at most 2 calls in 6000, with six validations on two loaded cores).
/// Up to one call in this many is left to the machine; a module that is slow on a pattern (a
/// periodic job every 150 calls, a random tenth) is far above it.
constexpr int64_t kBusyNoiseCalls = 500;

int64_t BusyAllowance(int64_t total) {
    return total / kBusyNoiseCalls;
}

/// The summary of a passing run: how many calls were late, and that the load explains them.
std::string RealTimeSummary(const Context& context, const RealTimeFindings& f) {
    std::string text = std::to_string(f.configurations) + " configurations of " +
                       std::to_string(context.plan.realtime_calls) + " calls; " +
                       std::to_string(f.late) + " of " + std::to_string(f.total) +
                       " calls took longer than their block lasts on the wall clock but not of "
                       "their own time";
    if (f.late > 0) {
        // The rest of their lateness is time the machine gave elsewhere unseen by the thread's
        // scheduler (a virtual CPU the hypervisor paused).
        char wait[120];
        snprintf(wait, sizeof wait, " (%.3f ms of it waiting for a CPU)", f.late_wait * 1e3);
        text += wait;
    }
    if (f.busy_late > 0) {
        text += "; " + std::to_string(f.busy_late) +
                " busy on a CPU past its block (at most 1 in " + std::to_string(kBusyNoiseCalls) +
                " is left to the machine)";
    }
    return text + "; the slowest median: " + f.worst_text;
}

/// The rates process.real-time times: the common ones the level covers (a module may do
/// something else at 48 kHz than at 44.1 kHz, such as a resampler or a table made for that rate
/// alone) and the highest one it tries.
std::vector<float> TimedRates(const Plan& plan) {
    std::vector<float> rates;
    for (float rate : {44100.0f, 48000.0f, 88200.0f, 96000.0f}) {
        if (std::find(plan.rates.begin(), plan.rates.end(), rate) != plan.rates.end())
            rates.push_back(rate);
    }
    if (rates.empty()) rates.push_back(44100.0f);
    const float highest = *std::max_element(plan.rates.begin(), plan.rates.end());
    if (std::find(rates.begin(), rates.end(), highest) == rates.end()) rates.push_back(highest);
    return rates;
}

}  // namespace

void RealTimeCheck(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    const auto sweep = ChoiceSweep(model);
    RealTimeFindings findings;
    for (float rate : TimedRates(context.plan)) {
        for (const auto& choices : sweep) {
            for (int32_t block : {64, 1024}) {
                TimedConfiguration c;
                c.setup.sample_rate = rate;
                c.setup.capacity = 1024 + 7;
                c.setup.choices = choices;
                c.setup.label = RateText(rate) + ", block " + std::to_string(block) +
                                ChoiceText(model, choices);
                c.block = block;
                c.duration = block / static_cast<double>(rate);
                if (!TimeConfiguration(context, name, c, rng, &findings)) return;
            }
        }
    }
    std::vector<std::string> problems;
    if (findings.worst > 1.0) problems.push_back(findings.worst_text);
    if (findings.blocked_late > 0) {
        problems.push_back(
            std::to_string(findings.blocked_late) + " of " + std::to_string(findings.total) +
            " calls late by the module's own doing, the first: " + findings.blocked_text);
    }
    if (findings.busy_late > BusyAllowance(findings.total)) {
        problems.push_back(std::to_string(findings.busy_late) + " of " +
                           std::to_string(findings.total) +
                           " calls late by the module's own doing (more than the 1 in " +
                           std::to_string(kBusyNoiseCalls) +
                           " that a busy machine explains), the first: " + findings.busy_text);
    }
    Conclude(context, name, problems, RealTimeSummary(context, findings));
}

}  // namespace qvhost::validate
