// Processing under every configuration a host may choose, and the two properties that make a
// module's output a function of its input alone: independence from the block partition and
// from other instances.
#include <algorithm>

#include "Checks.h"

namespace qvvalidate {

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

void NeedOutput(Context& context, const std::string& name, bool* ok) {
    *ok = !context.model.outputs.empty();
    if (!*ok) context.Result(name, Status::kFail, "the module has no DIR_OUT DT_FSAMPLE pin");
}

void EmptyBlock(Context& context) {
    const char* name = "process.empty-block";
    bool ok;
    NeedOutput(context, name, &ok);
    if (!ok) return;
    Random rng = context.Rng(name);
    RigSetup setup;
    setup.capacity = 256;
    setup.label = "44100 Hz";
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    Signals signals = NormalSignals(context.model, rng, 1024);
    // A host may call with no samples at all, at any offset, including the end of the buffer.
    int64_t pos = 0;
    for (int32_t offset : {0, 128, 256, 0}) {
        rig->Block(signals, pos, 0, offset, nullptr);
        rig->Block(signals, pos, 64, 0, nullptr);
        pos += 64;
    }
    Conclude(context, name, {}, "sample_frames 0 at offsets 0, 128 and 256 (the end)");
}

void Rates(Context& context) {
    const char* name = "process.rates";
    bool ok;
    NeedOutput(context, name, &ok);
    if (!ok) return;
    Random rng = context.Rng(name);
    const PinModel& model = context.model;
    const auto sweep = ChoiceSweep(model);
    std::vector<std::string> problems;
    int configurations = 0;
    for (float rate : context.plan.rates) {
        for (int32_t block : context.plan.blocks) {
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
                 std::to_string(sweep.size()) + " choice settings)");
}

void BlockInvariance(Context& context) {
    const char* name = "process.block-invariance";
    bool ok;
    NeedOutput(context, name, &ok);
    if (!ok) return;
    Random rng = context.Rng(name);
    const PinModel& model = context.model;
    const int32_t max_blocks[] = {16, 700, 4096};
    for (int run = 0; run < context.plan.invariance_runs; ++run) {
        RigSetup setup;
        setup.capacity = 4096;
        setup.sample_rate = run == 0
                                ? 44100.0f
                                : context.plan.rates[static_cast<size_t>(rng.Int(
                                      0, static_cast<int64_t>(context.plan.rates.size()) - 1))];
        if (run > 0) setup.choices = RandomChoices(model, rng);
        setup.label = RateText(setup.sample_rate) + ChoiceText(model, setup.choices);
        const int64_t frames = context.plan.invariance_frames;
        Signals signals = RandomAutomation(model, rng, frames);
        // From level 3 on, every other run also switches a stream choice pin half way; both
        // renders split there, since a host can change a choice only between calls.
        int64_t split = frames;
        int32_t switch_pin = -1;
        int16_t switch_value = 0;
        if (context.plan.level >= 3 && run % 2 == 1 && !model.stream_choices.empty()) {
            switch_pin = model.stream_choices[static_cast<size_t>(
                rng.Int(0, static_cast<int64_t>(model.stream_choices.size()) - 1))];
            const auto& values = model.choice_values[static_cast<size_t>(switch_pin)];
            switch_value =
                values[static_cast<size_t>(rng.Int(0, static_cast<int64_t>(values.size()) - 1))];
            split = frames / 2;
        }
        const int32_t max_block = max_blocks[run % 3];

        std::unique_ptr<Rig> reference = MakeRig(context, name, setup);
        if (!reference) return;
        reference->SetPhase("reference render in blocks of 1024");
        Output expected;
        reference->Render(signals, 0, split, 1024, 0, &expected);
        if (switch_pin >= 0) reference->SetChoice(switch_pin, switch_value);
        reference->Render(signals, split, frames - split, 1024, 0, &expected);
        reference->Close();

        std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
        if (!rig) return;
        rig->SetPhase("blocks of 1 to " + std::to_string(max_block) + " at random offsets");
        Output actual;
        rig->RenderRandom(signals, 0, split, max_block, rng, &actual);
        if (switch_pin >= 0) rig->SetChoice(switch_pin, switch_value);
        rig->RenderRandom(signals, split, frames - split, max_block, rng, &actual);
        rig->Close();

        size_t stream, sample;
        if (FirstDifference(expected, actual, &stream, &sample)) {
            std::string text = DifferenceText(model, expected, actual, stream, sample) +
                               SpanText(*rig, static_cast<int64_t>(sample)) + "; " + setup.label +
                               ", against blocks of 1024 at offset 0";
            if (switch_pin >= 0) {
                text += ", " + model.Name(switch_pin) + " switched to " +
                        std::to_string(switch_value) + " at sample " + std::to_string(split);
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

void Isolation(Context& context) {
    const char* name = "process.isolation";
    bool ok;
    NeedOutput(context, name, &ok);
    if (!ok) return;
    Random rng = context.Rng(name);
    const PinModel& model = context.model;
    const int64_t frames = context.plan.isolation_frames;
    for (int run = 0; run < context.plan.isolation_runs; ++run) {
        RigSetup setup;
        setup.capacity = 1024;
        if (run > 0) setup.choices = RandomChoices(model, rng);
        setup.label = "44100 Hz" + ChoiceText(model, setup.choices);
        Signals signals[2] = {RandomAutomation(model, rng, frames),
                              RandomAutomation(model, rng, frames)};
        // One partition per instance, used both alone and interleaved.
        std::vector<std::pair<int32_t, int32_t>> partition[2];
        for (auto& p : partition) {
            for (int64_t done = 0; done < frames;) {
                const int32_t n =
                    static_cast<int32_t>(std::min<int64_t>(rng.Int(1, 1024), frames - done));
                p.push_back({n, static_cast<int32_t>(rng.Int(0, 1024 - n))});
                done += n;
            }
        }
        Output alone[2], together[2];
        for (int k = 0; k < 2; ++k) {
            RigSetup s = setup;
            s.label += k == 0 ? ", instance A alone" : ", instance B alone";
            std::unique_ptr<Rig> rig = MakeRig(context, name, s);
            if (!rig) return;
            int64_t pos = 0;
            for (const auto& b : partition[k]) {
                rig->Block(signals[k], pos, b.first, b.second, &alone[k]);
                pos += b.first;
            }
            rig->Close();
        }
        std::unique_ptr<Rig> rigs[2];
        for (int k = 0; k < 2; ++k) {
            RigSetup s = setup;
            s.label +=
                k == 0 ? ", instance A interleaved with B" : ", instance B interleaved with A";
            rigs[k] = MakeRig(context, name, s);
            if (!rigs[k]) return;
        }
        size_t next[2] = {0, 0};
        int64_t pos[2] = {0, 0};
        while (next[0] < partition[0].size() || next[1] < partition[1].size()) {
            for (int k = 0; k < 2; ++k) {
                if (next[k] >= partition[k].size()) continue;
                const auto& b = partition[k][next[k]++];
                rigs[k]->Block(signals[k], pos[k], b.first, b.second, &together[k]);
                pos[k] += b.first;
            }
        }
        for (int k = 0; k < 2; ++k) {
            size_t stream, sample;
            if (FirstDifference(alone[k], together[k], &stream, &sample)) {
                context.Result(name, Status::kFail,
                               std::string("instance ") + (k == 0 ? "A" : "B") +
                                   " interleaved with another: " +
                                   DifferenceText(model, alone[k], together[k], stream, sample) +
                                   " from its output alone" +
                                   SpanText(*rigs[k], static_cast<int64_t>(sample)) + "; " +
                                   setup.label);
                return;
            }
        }
        rigs[0]->Close();
        rigs[1]->Close();
    }
    Conclude(context, name, {},
             std::to_string(context.plan.isolation_runs) +
                 " pairs of instances interleaved give the same output as each alone");
}

void RandomAutomationCheck(Context& context) {
    const char* name = "process.random-automation";
    bool ok;
    NeedOutput(context, name, &ok);
    if (!ok) return;
    Random rng = context.Rng(name);
    const PinModel& model = context.model;
    RigSetup setup;
    setup.capacity = 1024;
    setup.label = "44100 Hz, every input automated";
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    const int64_t frames = context.plan.automation_frames;
    Signals signals = RandomAutomation(model, rng, frames);
    int switches = 0;
    for (int64_t pos = 0; pos < frames;) {
        if (!model.choices.empty() && rng.Chance(0.05)) {
            const int32_t pin = model.choices[static_cast<size_t>(
                rng.Int(0, static_cast<int64_t>(model.choices.size()) - 1))];
            const auto& values = model.choice_values[static_cast<size_t>(pin)];
            rig->SetChoice(
                pin,
                values[static_cast<size_t>(rng.Int(0, static_cast<int64_t>(values.size()) - 1))]);
            ++switches;
        }
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(rng.Int(1, 1024), frames - pos));
        rig->Block(signals, pos, n, static_cast<int32_t>(rng.Int(0, 1024 - n)), nullptr);
        pos += n;
    }
    Conclude(context, name, {},
             std::to_string(frames) + " samples, " + std::to_string(switches) +
                 " choice changes between calls");
}

}  // namespace

void AddProcessChecks(std::vector<CheckEntry>* checks) {
    checks->push_back({{"process.empty-block"}, 1, true, EmptyBlock});
    checks->push_back({{"process.rates"}, 1, true, Rates});
    checks->push_back({{"process.block-invariance"}, 1, true, BlockInvariance});
    checks->push_back({{"process.isolation"}, 1, true, Isolation});
    checks->push_back({{"process.random-automation"}, 2, true, RandomAutomationCheck});
}

}  // namespace qvvalidate
