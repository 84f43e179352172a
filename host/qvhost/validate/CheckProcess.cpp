// Processing under every configuration a host may choose, and the two properties that make a
// module's output a function of its input alone: independence from the block partition and
// from other instances. The theme's timing and threads checks stand in files of their own
// (ProcessChecks.h).
#include <math.h>

#include <algorithm>

#include "Partition.h"
#include "ProcessChecks.h"

namespace qvhost::validate {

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

namespace {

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
    checks->push_back(RenderingCheck("process.threads", 1, ThreadsCheck));
    checks->push_back(RenderingCheck("process.real-time", 1, RealTimeCheck));
    checks->push_back(RenderingCheck("process.random-automation", 2, RandomAutomationCheck));
    checks->push_back(RenderingCheck("process.long-run", 3, LongRun));
}

}  // namespace qvhost::validate
