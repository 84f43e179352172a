// Processing under every configuration a host may choose, and the two properties that make a
// module's output a function of its input alone: independence from the block partition and
// from other instances.
#include <math.h>
#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "CallCost.h"
#include "Checks.h"
#include "Partition.h"

namespace qvhost::validate {

namespace {

/// Choice settings to sweep: each value of each stream choice pin in turn (the others at their
/// defaults); one empty setting when there is none.
std::vector<std::vector<std::pair<int32_t, int16_t>>> ChoiceSweep(const PinModel& model) {
    std::vector<std::vector<std::pair<int32_t, int16_t>>> sweep;
    for (int32_t pin : model.stream_choices) {
        for (int16_t value : model.choice_values[static_cast<size_t>(pin)]) {
            sweep.push_back({{pin, value}});
        }
    }
    if (sweep.empty()) sweep.push_back({});
    return sweep;
}

std::string ChoiceText(const PinModel& model,
                       const std::vector<std::pair<int32_t, int16_t>>& choices) {
    std::string text;
    for (const auto& c : choices) {
        text += ", " + model.Name(c.first) + " = " + std::to_string(c.second);
    }
    return text;
}

/// Random values for every choice pin.
std::vector<std::pair<int32_t, int16_t>> RandomChoices(const PinModel& model, Random& rng) {
    std::vector<std::pair<int32_t, int16_t>> choices;
    for (int32_t pin : model.choices) {
        const std::vector<int16_t>& values = model.choice_values[static_cast<size_t>(pin)];
        choices.push_back(
            {pin,
             values[static_cast<size_t>(rng.Int(0, static_cast<int64_t>(values.size()) - 1))]});
    }
    return choices;
}

/// "sample 1234 of "Out" differs (0.25 vs 0.5)"
std::string DifferenceText(const PinModel& model, const Output& a, const Output& b, size_t stream,
                           size_t sample) {
    const std::vector<float>& x = a.streams[stream];
    const std::vector<float>& y = b.streams[stream];
    std::string text = "sample " + std::to_string(sample) + " of " +
                       model.Name(model.outputs[stream]) + " differs";
    if (sample < x.size() && sample < y.size()) {
        text += " (" + FloatText(x[sample]) + " vs " + FloatText(y[sample]) + ")";
    } else {
        text += " (one render is shorter)";
    }
    return text;
}

std::string SpanText(const Rig& rig, int64_t pos) {
    const BlockSpan* span = rig.SpanOf(pos);
    if (span == nullptr) return "";
    const auto& spans = rig.Spans();
    return " in block " + std::to_string(span - spans.data()) + " (buffer_offset " +
           std::to_string(span->offset) + ", sample_frames " + std::to_string(span->frames) +
           ", its sample " + std::to_string(pos - span->pos) + ")";
}

/// The first sample of any output buffer that an empty call changed, as text; empty when none.
std::string EmptyCallWrite(Rig& rig, const PinModel& model, int32_t offset) {
    for (int32_t pin : model.outputs) {
        const float* buffer = rig.Instance().Buffer(pin);
        for (int32_t i = 0; i < rig.Capacity(); ++i) {
            if (IsUnwritten(buffer[i])) continue;
            return "sample_frames 0 at buffer_offset " + std::to_string(offset) + " wrote " +
                   FloatText(buffer[i]) + " to buffer index " + std::to_string(i) + " of " +
                   model.Name(pin);
        }
    }
    return "";
}

void EmptyBlock(Context& context, const char* name, Random& rng) {
    RigSetup setup = At44100(256);
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    Signals signals = NormalSignals(context.model, rng, 1024);
    // A host may call with no samples at all, at any offset, including the end of the buffer.
    // The check's own evidence: after each empty call every output buffer still holds the
    // pattern the rig wrote before it, and no per-call check (guard zones, inputs, allocation,
    // floating-point control) found anything in it.
    std::vector<std::string> problems;
    int empty_calls = 0;
    int64_t pos = 0;
    for (int32_t offset : {0, 128, 256, 0}) {
        const uint64_t before = context.tally.TotalViolations();
        rig->Block(signals, pos, 0, offset, nullptr);
        ++empty_calls;
        std::string found = EmptyCallWrite(*rig, context.model, offset);
        if (found.empty() && context.tally.TotalViolations() > before) {
            found = "sample_frames 0 at buffer_offset " + std::to_string(offset) + " broke " +
                    (context.tally.LatestViolation().empty() ? std::string(kFpStateName)
                                                             : context.tally.LatestViolation());
        }
        if (!found.empty() && problems.empty()) problems.push_back(found);
        rig->Block(signals, pos, 64, 0, nullptr);
        pos += 64;
    }
    Conclude(context, name, problems,
             std::to_string(empty_calls) +
                 " calls with sample_frames 0 at offsets 0, 128 and 256 (the end) wrote nothing");
}

void Rates(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    const auto sweep = ChoiceSweep(model);
    std::vector<std::string> problems;
    int configurations = 0;
    for (float rate : context.plan.rates) {
        const bool high = rate > 96000.0f && !context.plan.high_rate_blocks.empty();
        for (int32_t block : high ? context.plan.high_rate_blocks : context.plan.blocks) {
            for (const auto& choices : sweep) {
                RigSetup setup;
                setup.sample_rate = rate;
                setup.block_size = block;
                setup.capacity = block + 7;
                setup.choices = choices;
                setup.label = RateText(rate) + ", block " + std::to_string(block) +
                              ChoiceText(model, choices);
                std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
                if (!rig) return;
                const int64_t frames = std::max<int64_t>(2 * block, context.plan.rate_frames);
                Signals signals = NormalSignals(model, rng, frames);
                for (int64_t pos = 0; pos < frames; pos += block) {
                    const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, frames - pos));
                    rig->Block(signals, pos, n, static_cast<int32_t>(rng.Int(0, 7)), nullptr);
                }
                const int32_t answer = rig->Close();
                if (answer != 1 && problems.empty()) {
                    problems.push_back("OP_CLOSE answered " + std::to_string(answer) + " (" +
                                       setup.label + ")");
                }
                ++configurations;
            }
        }
    }
    Conclude(context, name, problems,
             std::to_string(configurations) + " configurations (" +
                 std::to_string(context.plan.rates.size()) + " rates x " +
                 std::to_string(context.plan.blocks.size()) + " block sizes x " +
                 std::to_string(sweep.size()) + " choice settings" +
                 (context.plan.high_rate_blocks.empty()
                      ? std::string()
                      : ", " + std::to_string(context.plan.high_rate_blocks.size()) +
                            " block sizes above 96 kHz") +
                 ")");
}

/// One run of process.block-invariance: its configuration, input and the choice it switches.
struct InvarianceRun {
    RigSetup setup;
    Signals signals;
    int64_t frames = 0;
    /// Where both renders split: half way when a choice switches there, else the end.
    int64_t split = 0;
    int32_t switch_pin = -1;  ///< the stream choice pin switched at `split`, or -1
    int16_t switch_value = 0;
    int32_t max_block = 0;  ///< the largest block of the random partition
};

/// Draws run `run`: the first at 44100 Hz with the default choices, the others at a random rate
/// of the level with random choices.
InvarianceRun DrawInvarianceRun(const Context& context, int run, Random& rng) {
    const PinModel& model = context.model;
    const int32_t max_blocks[] = {16, 700, 4096};
    InvarianceRun r;
    r.setup.capacity = 4096;
    r.setup.sample_rate = run == 0 ? 44100.0f
                                   : context.plan.rates[static_cast<size_t>(rng.Int(
                                         0, static_cast<int64_t>(context.plan.rates.size()) - 1))];
    if (run > 0) r.setup.choices = RandomChoices(model, rng);
    r.setup.label = RateText(r.setup.sample_rate) + ChoiceText(model, r.setup.choices);
    r.frames = context.plan.invariance_frames;
    r.signals = RandomAutomation(model, rng, r.frames);
    // From level 3 on, every other run also switches a stream choice pin half way; both
    // renders split there, since a host can change a choice only between calls.
    r.split = r.frames;
    if (context.plan.level >= 3 && run % 2 == 1 && !model.stream_choices.empty()) {
        r.switch_pin = model.stream_choices[static_cast<size_t>(
            rng.Int(0, static_cast<int64_t>(model.stream_choices.size()) - 1))];
        const auto& values = model.choice_values[static_cast<size_t>(r.switch_pin)];
        r.switch_value =
            values[static_cast<size_t>(rng.Int(0, static_cast<int64_t>(values.size()) - 1))];
        r.split = r.frames / 2;
    }
    r.max_block = max_blocks[run % 3];
    return r;
}

/// Renders run `r` in blocks of 1024 at offset 0 (`random` false) or in a random partition; the
/// rig it rendered with, closed, or null (with a FAIL) when it could not be made.
std::unique_ptr<Rig> RenderInvarianceRun(Context& context, const char* name, const InvarianceRun& r,
                                         bool random, Random& rng, Output* out) {
    std::unique_ptr<Rig> rig = MakeRig(context, name, r.setup);
    if (!rig) return nullptr;
    const int64_t rest = r.frames - r.split;
    if (random) {
        rig->SetPhase("blocks of 1 to " + std::to_string(r.max_block) + " at random offsets");
        rig->RenderRandom(r.signals, 0, r.split, r.max_block, rng, out);
        if (r.switch_pin >= 0) rig->SetChoice(r.switch_pin, r.switch_value);
        rig->RenderRandom(r.signals, r.split, rest, r.max_block, rng, out);
    } else {
        rig->SetPhase("reference render in blocks of 1024");
        rig->Render(r.signals, 0, r.split, 1024, 0, out);
        if (r.switch_pin >= 0) rig->SetChoice(r.switch_pin, r.switch_value);
        rig->Render(r.signals, r.split, rest, 1024, 0, out);
    }
    rig->Close();
    return rig;
}

void BlockInvariance(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    for (int run = 0; run < context.plan.invariance_runs; ++run) {
        const InvarianceRun r = DrawInvarianceRun(context, run, rng);
        Output expected, actual;
        const std::unique_ptr<Rig> reference =
            RenderInvarianceRun(context, name, r, /*random=*/false, rng, &expected);
        if (!reference) return;
        const std::unique_ptr<Rig> rig =
            RenderInvarianceRun(context, name, r, /*random=*/true, rng, &actual);
        if (!rig) return;

        size_t stream, sample;
        if (FirstDifference(expected, actual, &stream, &sample)) {
            std::string text = DifferenceText(model, expected, actual, stream, sample) +
                               SpanText(*rig, static_cast<int64_t>(sample)) + "; " + r.setup.label +
                               ", against blocks of 1024 at offset 0";
            if (r.switch_pin >= 0) {
                text += ", " + model.Name(r.switch_pin) + " switched to " +
                        std::to_string(r.switch_value) + " at sample " + std::to_string(r.split);
            }
            context.Result(name, Status::kFail, text);
            return;
        }
    }
    Conclude(context, name, {},
             std::to_string(context.plan.invariance_runs) + " renders of " +
                 std::to_string(context.plan.invariance_frames) +
                 " samples identical under random block partitions and offsets");
}

constexpr int kIsolated = 3;
const char* const kLetters[kIsolated] = {"A", "B", "C"};

/// One run of process.isolation: each instance's input and partition, its output alone and
/// interleaved with the others, and the interleaved instances.
struct IsolationRun {
    RigSetup setup;
    Signals signals[kIsolated];
    std::vector<BlockCall> partition[kIsolated];
    Output alone[kIsolated], together[kIsolated];
    std::unique_ptr<Rig> rigs[kIsolated];
};

/// Draws run `run`: the first with the default choices, the others with random ones.
void DrawIsolationRun(const Context& context, int run, Random& rng, IsolationRun* r) {
    const PinModel& model = context.model;
    const int64_t frames = context.plan.isolation_frames;
    r->setup.capacity = 1024;
    if (run > 0) r->setup.choices = RandomChoices(model, rng);
    r->setup.label = "44100 Hz" + ChoiceText(model, r->setup.choices);
    for (Signals& s : r->signals) s = RandomAutomation(model, rng, frames);
    // One partition per instance, used both alone and interleaved.
    for (auto& p : r->partition) p = RandomPartition(rng, frames, {1, 1024, 1024});
}

/// Each instance alone, one after the other; false (with a FAIL) when one cannot be made.
bool RenderAlone(Context& context, const char* name, IsolationRun* r) {
    for (int k = 0; k < kIsolated; ++k) {
        RigSetup s = r->setup;
        s.label += std::string(", instance ") + kLetters[k] + " alone";
        std::unique_ptr<Rig> rig = MakeRig(context, name, s);
        if (!rig) return false;
        int64_t pos = 0;
        for (const BlockCall& b : r->partition[k]) {
            rig->Block(r->signals[k], pos, b.frames, b.offset, &r->alone[k]);
            pos += b.frames;
        }
        rig->Close();
    }
    return true;
}

/// Interleaved block by block. Each instance after the first is opened only once the one
/// before it has processed a few blocks, so that an instance that starts from another's
/// state (not only one that shares it all along) is caught; every instance is compared.
bool RenderInterleaved(Context& context, const char* name, Random& rng, IsolationRun* r) {
    size_t next[kIsolated] = {};
    int64_t pos[kIsolated] = {};
    const size_t stagger = static_cast<size_t>(rng.Int(1, 4));
    bool busy = true;
    while (busy) {
        busy = false;
        for (int k = 0; k < kIsolated; ++k) {
            if (!r->rigs[k]) {
                if (k > 0 && next[k - 1] < std::min(stagger, r->partition[k - 1].size())) break;
                RigSetup s = r->setup;
                s.label += std::string(", instance ") + kLetters[k] + " interleaved with " +
                           std::to_string(kIsolated - 1) + " others";
                r->rigs[k] = MakeRig(context, name, s);
                if (!r->rigs[k]) return false;
            }
            if (next[k] >= r->partition[k].size()) continue;
            busy = true;
            const BlockCall& b = r->partition[k][next[k]++];
            r->rigs[k]->Block(r->signals[k], pos[k], b.frames, b.offset, &r->together[k]);
            pos[k] += b.frames;
        }
    }
    return true;
}

/// False, with a FAIL, when an instance's output interleaved differs from its output alone.
bool SameAsAlone(Context& context, const char* name, const IsolationRun& r) {
    for (int k = 0; k < kIsolated; ++k) {
        size_t stream, sample;
        if (FirstDifference(r.alone[k], r.together[k], &stream, &sample)) {
            context.Result(
                name, Status::kFail,
                std::string("instance ") + kLetters[k] + " of " + std::to_string(kIsolated) +
                    " interleaved: " +
                    DifferenceText(context.model, r.alone[k], r.together[k], stream, sample) +
                    " from its output alone" + SpanText(*r.rigs[k], static_cast<int64_t>(sample)) +
                    "; " + r.setup.label);
            return false;
        }
    }
    return true;
}

void Isolation(Context& context, const char* name, Random& rng) {
    for (int run = 0; run < context.plan.isolation_runs; ++run) {
        IsolationRun r;
        DrawIsolationRun(context, run, rng, &r);
        if (!RenderAlone(context, name, &r)) return;
        if (!RenderInterleaved(context, name, rng, &r)) return;
        if (!SameAsAlone(context, name, r)) return;
        for (auto& rig : r.rigs) rig->Close();
    }
    Conclude(context, name, {},
             std::to_string(context.plan.isolation_runs) + " runs of " + std::to_string(kIsolated) +
                 " instances interleaved (opened one after another) give the same output as each "
                 "alone");
}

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

void RealTime(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    const auto sweep = ChoiceSweep(model);
    RealTimeFindings findings;
    // The most common rate and the highest one the level tries.
    std::vector<float> rates = {44100.0f};
    const float highest = *std::max_element(context.plan.rates.begin(), context.plan.rates.end());
    if (highest != 44100.0f) rates.push_back(highest);
    for (float rate : rates) {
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

/// Keeps the calling thread on `cpu` (nothing for -1).
void PinToCpu(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

/// Spins until `ready()`, and yields only after a long wait: a thread that yields at once gives
/// its core away and comes back after the other thread's call is over, and the calls never
/// overlap.
template <typename Ready>
void WaitUntil(const Ready& ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins >= 2000000) sched_yield();
    }
}

/// process.threads: two instances, each processing on its own thread at the same time as the
/// other, must give what each gives alone: a module whose instances share scratch memory or
/// state is caught when the two calls overlap.
class ThreadsRun {
public:
    ThreadsRun(Context& context, const char* name, Random& rng)
        : context_(context),
          name_(name),
          model_(context.model),
          frames_(context.plan.threads_frames),
          setup_(At44100(kCapacity)),
          signals_{RandomAutomation(model_, rng, frames_), RandomAutomation(model_, rng, frames_)},
          // The same partition for both instances: block i of each starts at the same moment.
          partition_(RandomPartition(rng, frames_, {1024, 2048, kCapacity})) {}

    void Run() {
        if (!RenderAlone()) return;
        // Calls overlap only when both threads are on a core at once: a fixed number of passes,
        // each with fresh instances (a fixed number, so that the report does not depend on the
        // machine's speed), and the summary says how many calls overlapped.
        ChooseCpus();
        PinToCpu(cpus_[0]);
        int passes = 0;
        while (passes < context_.plan.threads_passes) {
            if (!Pass(++passes)) return;
        }
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
        if (overlapped_ == 0) {
            context_.Result(name_, Status::kWarn,
                            "no two calls overlapped in time in " + std::to_string(pairs_) +
                                " pairs started together (a single core?): not observed");
            return;
        }
        Conclude(context_, name_, {},
                 "2 instances on two threads, " + std::to_string(pairs_) +
                     " pairs of calls started " + "together in " + std::to_string(passes) +
                     " passes, " + std::to_string(overlapped_) +
                     " of them overlapping; identical to each alone");
    }

private:
    static constexpr int32_t kCapacity = 4096;

    /// What the two threads share during one pass. Round r starts when both have arrived at it.
    struct Rounds {
        std::atomic<int64_t> arrived{0};
        std::atomic<int> inside{0};
        std::atomic<int64_t> overlaps{0};
        std::atomic<size_t> second_done{0};
    };

    /// Each instance's output alone, in the same partition.
    bool RenderAlone() {
        for (int k = 0; k < 2; ++k) {
            RigSetup s = setup_;
            s.label += k == 0 ? ", instance A alone" : ", instance B alone";
            std::unique_ptr<Rig> rig = MakeRig(context_, name_, s);
            if (!rig) return false;
            int64_t pos = 0;
            for (const BlockCall& b : partition_) {
                rig->Block(signals_[k], pos, b.frames, b.offset, &alone_[k]);
                pos += b.frames;
            }
            rig->Close();
        }
        return true;
    }

    /// Two threads that share one core never overlap: each gets a core of its own when there
    /// are two to choose from.
    void ChooseCpus() {
        CPU_ZERO(&saved_);
        pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= 2;
        for (int c = 0, found = 0; pinned_ && c < CPU_SETSIZE && found < 2; ++c) {
            if (CPU_ISSET(c, &saved_)) cpus_[found++] = c;
        }
    }

    /// One pass with fresh instances, A on this thread and B on a second one; false when the
    /// check has ended (a FAIL, or an instance that could not be made).
    bool Pass(int pass) {
        std::unique_ptr<Rig> rigs[2];
        for (int k = 0; k < 2; ++k) {
            RigSetup s = setup_;
            s.label +=
                k == 0 ? ", instance A on the main thread" : ", instance B on a second thread";
            rigs[k] = MakeRig(context_, name_, s);
            if (!rigs[k]) return false;
        }
        // Everything both threads touch is made before they start.
        Output together[2];
        for (int k = 0; k < 2; ++k) {
            together[k].streams.assign(model_.outputs.size(), std::vector<float>());
            for (auto& stream : together[k].streams) stream.resize(static_cast<size_t>(frames_));
        }
        Rounds rounds;
        context_.channel.SetContext("instances A and B processing on two threads at once (pass " +
                                    std::to_string(pass) + ")");
        RunThreads(rigs, together, &rounds);
        // A pair of calls overlapped when one of them entered while the other was inside.
        overlapped_ += rounds.overlaps.load();
        pairs_ += static_cast<int64_t>(partition_.size());
        for (int k = 0; k < 2; ++k) {
            size_t stream, sample;
            if (FirstDifference(alone_[k], together[k], &stream, &sample)) {
                context_.Result(name_, Status::kFail,
                                std::string("instance ") + (k == 0 ? "A" : "B") +
                                    " processing at the same time as another on another thread: " +
                                    DifferenceText(model_, alone_[k], together[k], stream, sample) +
                                    " from its output alone; " + setup_.label + ", pass " +
                                    std::to_string(pass));
                return false;
            }
        }
        rigs[0]->Close();
        rigs[1]->Close();
        return true;
    }

    void RunThreads(std::unique_ptr<Rig> (&rigs)[2], Output (&together)[2], Rounds* rounds) {
        // The time bound runs per round, from the main thread: it waits for the second thread's
        // call too, so a stall on either thread is caught.
        std::thread second([&]() {
            PinToCpu(cpus_[1]);
            int64_t pos = 0;
            for (size_t r = 0; r < partition_.size(); ++r) {
                RunBlock(rigs[1]->Instance(), 1, r, pos, &together[1], rounds);
                pos += partition_[r].frames;
                rounds->second_done.store(r + 1);
            }
        });
        int64_t pos = 0;
        for (size_t r = 0; r < partition_.size(); ++r) {
            ModuleCall call(context_.channel, /*compare_fp=*/false);
            RunBlock(rigs[0]->Instance(), 0, r, pos, &together[0], rounds);
            pos += partition_[r].frames;
            // The next round rewrites B's buffers only after B is done with this one.
            WaitUntil([&]() { return rounds->second_done.load() >= r + 1; });
        }
        second.join();
    }

    /// Round `r` of instance `k`: its input in, the call once both threads have arrived, its
    /// output out.
    void RunBlock(testhost::HostInstance& instance, int k, size_t r, int64_t pos, Output* together,
                  Rounds* rounds) {
        const int32_t n = partition_[r].frames;
        const int32_t offset = partition_[r].offset;
        for (int32_t pin : model_.inputs) {
            float* buffer = instance.Buffer(pin);
            for (int32_t i = 0; i < n; ++i) buffer[offset + i] = signals_[k].At(pin, pos + i);
        }
        // As the rig does, so that a sample the module leaves unwritten reads the same.
        for (int32_t pin : model_.outputs) {
            float* buffer = instance.Buffer(pin);
            std::fill(buffer, buffer + kCapacity, UnwrittenSentinel());
        }
        const int64_t target = 2 * static_cast<int64_t>(r + 1);
        rounds->arrived.fetch_add(1);
        WaitUntil([&]() { return rounds->arrived.load() >= target; });
        if (rounds->inside.fetch_add(1) == 1) rounds->overlaps.fetch_add(1);
        instance.Process(offset, n);
        rounds->inside.fetch_sub(1);
        for (size_t o = 0; o < model_.outputs.size(); ++o) {
            const float* buffer = instance.Buffer(model_.outputs[o]);
            std::copy(buffer + offset, buffer + offset + n,
                      together->streams[o].begin() + static_cast<std::ptrdiff_t>(pos));
        }
    }

    Context& context_;
    const char* name_;
    const PinModel& model_;
    const int64_t frames_;
    const RigSetup setup_;
    Signals signals_[2];
    std::vector<BlockCall> partition_;
    Output alone_[2];
    cpu_set_t saved_;
    bool pinned_ = false;
    int cpus_[2] = {-1, -1};
    int64_t overlapped_ = 0;
    int64_t pairs_ = 0;
};

void Threads(Context& context, const char* name, Random& rng) {
    ThreadsRun(context, name, rng).Run();
}

void LongRun(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    const int64_t frames = context.plan.long_run_frames;
    RigSetup setup = At44100(4096, "44100 Hz, one long run");
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    Signals signals = NormalSignals(model, rng, frames);
    constexpr int64_t kSegment = 1 << 16;
    for (int64_t pos = 0; pos < frames; pos += kSegment) {
        Output out;
        rig->Render(signals, pos, std::min(kSegment, frames - pos), 4096, 0, &out);
        for (size_t s = 0; s < out.streams.size(); ++s) {
            for (size_t i = 0; i < out.streams[s].size(); ++i) {
                if (isfinite(out.streams[s][i])) continue;
                context.Result(
                    name, Status::kFail,
                    "sample " + std::to_string(pos + static_cast<int64_t>(i)) + " of " +
                        model.Name(model.outputs[s]) + " is " + FloatText(out.streams[s][i]) +
                        " after a clean start, for finite, in-range input; " + setup.label);
                return;
            }
        }
    }
    rig->Close();
    Conclude(context, name, {},
             std::to_string(frames) + " samples in one run, every output finite");
}

void RandomAutomationCheck(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    RigSetup setup = At44100(1024, "44100 Hz, every input automated");
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    const int64_t frames = context.plan.automation_frames;
    Signals signals = RandomAutomation(model, rng, frames);
    int switches = 0;
    // The check's own evidence: every output sample finite, since every input stays in its range.
    int64_t non_finite = 0;
    std::string first;
    for (int64_t pos = 0; pos < frames;) {
        std::string switched;
        if (!model.choices.empty() && rng.Chance(0.05)) {
            const int32_t pin = model.choices[static_cast<size_t>(
                rng.Int(0, static_cast<int64_t>(model.choices.size()) - 1))];
            const auto& values = model.choice_values[static_cast<size_t>(pin)];
            const int16_t value =
                values[static_cast<size_t>(rng.Int(0, static_cast<int64_t>(values.size()) - 1))];
            rig->SetChoice(pin, value);
            switched = model.Name(pin) + " set to " + std::to_string(value) + " before the call";
            ++switches;
        }
        const BlockCall call = RandomBlock(rng, frames - pos, {1, 1024, 1024});
        const int32_t n = call.frames;
        Output out;
        rig->Block(signals, pos, n, call.offset, &out);
        for (size_t s = 0; s < out.streams.size(); ++s) {
            for (size_t i = 0; i < out.streams[s].size(); ++i) {
                const float v = out.streams[s][i];
                if (isfinite(v) || IsUnwritten(v)) continue;
                if (non_finite++ == 0) {
                    first = "sample " + std::to_string(pos + static_cast<int64_t>(i)) + " of " +
                            model.Name(model.outputs[s]) + " is " + FloatText(v) +
                            " for automated, in-range input (" +
                            (switched.empty() ? "process call " + std::to_string(rig->Calls())
                                              : switched) +
                            ")";
                }
            }
        }
        pos += n;
    }
    std::vector<std::string> problems;
    if (non_finite > 0) {
        problems.push_back(first + "; " + std::to_string(non_finite) + " of " +
                           std::to_string(frames) + " samples were not finite");
    }
    Conclude(context, name, problems,
             std::to_string(frames) + " samples, " + std::to_string(switches) +
                 " choice changes between calls, every output finite");
}

}  // namespace

void AddProcessChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(RenderingCheck("process.empty-block", 1, EmptyBlock));
    checks->push_back(RenderingCheck("process.rates", 1, Rates));
    checks->push_back(RenderingCheck("process.block-invariance", 1, BlockInvariance));
    checks->push_back(RenderingCheck("process.isolation", 1, Isolation));
    checks->push_back(RenderingCheck("process.threads", 1, Threads));
    checks->push_back(RenderingCheck("process.real-time", 1, RealTime));
    checks->push_back(RenderingCheck("process.random-automation", 2, RandomAutomationCheck));
    checks->push_back(RenderingCheck("process.long-run", 3, LongRun));
}

}  // namespace qvhost::validate
