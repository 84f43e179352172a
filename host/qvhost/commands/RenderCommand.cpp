#include "RenderCommand.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "AudioFile.h"
#include "DemoSignal.h"
#include "ModuleInfo.h"
#include "Options.h"
#include "OutputFormat.h"
#include "PinSettings.h"
#include "Plot.h"
#include "PresetFile.h"
#include "ProgressBar.h"
#include "RenderChecks.h"
#include "RenderSteps.h"
#include "SafeFile.h"
#include "SignalIO.h"
#include "StopSignals.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

struct RenderArgs {
    std::string module, input, output, plot;
    std::vector<std::string> sets, automations;
    std::string rate, block = "1024", tail = "1", bits = "32", fail_alloc, max_memory, max_output,
                      dry, preset;
    bool strict = false;
};

// The values of the options, checked.
struct RenderSettings {
    int32_t block = 0;
    double tail = 0.0;
    int bits = 0;
    size_t fail_alloc = 0;
    double wanted_rate = 0.0;  ///< 0: the input's own rate (or the demo's default)
    double dry_gain = 0.0;
    uint64_t memory_limit = 0;
    uint64_t output_limit = 0;  ///< 0: the default, from the input's length
};

// The signal a render reads: the input file, or the demo signal at --rate.
struct RenderInput {
    std::unique_ptr<AudioReader> reader;
    std::unique_ptr<SignalSource> source;
    double rate = DemoSignal::kDefaultRate;
};

// Where a render writes: the audio, the plot (if asked for) and the summary line.
struct RenderOutputs {
    std::unique_ptr<TempOutput> plot;
    std::unique_ptr<AudioWriter> writer;
    FILE* summary = nullptr;
};

// Everything the user typed is checked before any file is touched.
RenderSettings CheckRenderArgs(const RenderArgs& args) {
    RenderSettings settings;
    settings.block = ParseBlockSize(args.block, "--block");
    settings.tail = ParseSeconds(args.tail, "--tail");
    settings.bits = ParseBits(args.bits);
    settings.fail_alloc = args.fail_alloc.empty() ? 0 : ParseBytes(args.fail_alloc);
    settings.wanted_rate = args.rate.empty() ? 0.0 : ParseSampleRate(args.rate, "--rate");
    settings.dry_gain = args.dry.empty() ? 0.0 : ParseDryGain(args.dry);
    settings.memory_limit = MemoryLimit(args.max_memory);
    settings.output_limit =
        args.max_output.empty() ? 0 : ParseMemorySize(args.max_output, "--max-output");
    RefuseSameFiles({{"the module", args.module}, {"the input", args.input}},
                    {{"--output", args.output}, {"--plot", args.plot}});
    ContainerFor(args.output);  // an extension no format has is refused before any work
    return settings;
}

RenderInput OpenRenderInput(const RenderArgs& args, double wanted_rate) {
    RenderInput input;
    if (args.input.empty()) {
        if (wanted_rate > 0.0) input.rate = wanted_rate;
        input.source = std::make_unique<DemoSource>(input.rate);
        return input;
    }
    input.reader = std::make_unique<AudioReader>(args.input);
    if (wanted_rate > 0 && wanted_rate != input.reader->Rate()) {
        throw ToolError("--rate " + args.rate + " differs from the " +
                        std::to_string(input.reader->Rate()) + " Hz of '" + args.input +
                        "' (the module runs at the file's rate; leave --rate out)");
    }
    input.rate = input.reader->Rate();
    input.source = std::make_unique<FileSource>(*input.reader);
    return input;
}

// The output may hold at least this much without --max-output.
constexpr uint64_t kOutputFloor = uint64_t{1} << 30;

// A short input with a long tail at a high rate makes a file far larger than itself: a 44-byte
// WAV whose header says 400 MHz gives 1.6 GB of tail, and a module that cannot size its lines
// takes no memory that --max-memory would see. Unless --max-output names a size, the output of
// an input file may hold twice the input's samples, at least kOutputFloor; the demo's is not
// limited, since its rate and the tail are the command line's own, not a file's claim. Sizes
// are of the samples as written (32-bit floats, which a codec's file stays below, or --bits); an
// input whose length is not known beforehand counts for nothing.
void CheckOutputSize(const RenderSettings& settings, const RenderInput& input,
                     int64_t tail_frames) {
    if (settings.output_limit == 0 && !input.reader) return;
    const int64_t input_frames = std::max<int64_t>(input.source->Frames(), 0);
    const double sample_bytes = (settings.bits == 0 ? 32 : settings.bits) / 8.0;
    const double frame_bytes = sample_bytes * input.source->Channels();
    const double input_bytes = static_cast<double>(input_frames) * frame_bytes;
    const double output_bytes = static_cast<double>(input_frames + tail_frames) * frame_bytes;
    const double limit = settings.output_limit != 0
                             ? static_cast<double>(settings.output_limit)
                             : std::max(static_cast<double>(kOutputFloor), 2.0 * input_bytes);
    if (output_bytes <= limit) return;
    auto bytes = [](double value) {
        return Bytes(value >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(value));
    };
    const std::string signal =
        input.source->Frames() < 0
            ? "an input of unknown length"
            : Fixed(static_cast<double>(input_frames) / input.rate, 2) + " s of input";
    const std::string size = "the output would hold " + bytes(output_bytes) + " of samples (" +
                             signal + " and " + Fixed(settings.tail, 2) + " s of tail at " +
                             RateText(input.rate) + " Hz)";
    if (settings.output_limit != 0) {
        throw ToolError(size + ", more than the " + bytes(limit) + " that --max-output allows");
    }
    throw ToolError(size + ", far more than the input's " + bytes(input_bytes) +
                    " (without --max-output SIZE an output holds at most twice its input, or " +
                    Bytes(kOutputFloor) + " if that is more)");
}

// Opens the plot (after making sure it can be drawn) and the audio file, `tail_frames` longer
// than the input.
RenderOutputs OpenRenderOutputs(const RenderArgs& args, const RenderSettings& settings,
                                const RenderInput& input, int64_t tail_frames) {
    RenderOutputs outputs;
    if (!args.plot.empty()) {
        RequirePlotter();
        outputs.plot = std::make_unique<TempOutput>(args.plot);
    }
    const SignalSource& source = *input.source;
    const int64_t expected = source.Frames() >= 0 ? source.Frames() + tail_frames : -1;
    // File headers hold whole rates; the module runs at the exact one.
    const int file_rate = static_cast<int>(std::lround(input.rate));
    outputs.writer = std::make_unique<AudioWriter>(args.output, source.Channels(), file_rate,
                                                   settings.bits, expected);
    if (file_rate != input.rate) {
        Note("the module runs at " + RateText(input.rate) + " Hz; the file's header says " +
             std::to_string(file_rate) + " Hz, the nearest rate a file can hold");
    }
    // The summary goes where the audio does not.
    outputs.summary =
        outputs.writer->IsStandardOutput() || (outputs.plot && outputs.plot->IsStandardOutput())
            ? stderr
            : ToolStdout();
    return outputs;
}

// Runs the module over the input (with --dry, mixed in) into the writer and finishes the
// file; the levels of what was written go to `stats`.
RenderResult RenderInto(const LoadedModule& module, const ControlPlan& plan,
                        const RenderSettings& settings, RenderInput& input, int64_t tail_frames,
                        AudioWriter& writer, OutputStats* stats) {
    const double rate = input.rate;
    ProgressBar bar;
    WriterSink sink(writer);
    DryTapSource tap(*input.source, settings.dry_gain != 0.0);
    DryMixSink mix(sink, tap, input.source->Channels(), settings.dry_gain);
    RenderOptions options;
    options.rate = rate;
    options.block = settings.block;
    options.tail_frames = tail_frames;
    options.fail_alloc_bytes = settings.fail_alloc;
    options.stop = StopFlag();
    options.progress = [&bar, rate](int64_t done, int64_t total) { bar.Update(done, total, rate); };
    RenderResult result = RenderModule(*module.library, plan, tap, mix, options);
    bar.Clear();
    writer.Finish();
    *stats = mix.Stats();
    return result;
}

// The notes and the summary line of a finished render, from the levels of what was written
// (with --dry, the mix); returns what --strict turns into a failure.
std::vector<std::string> ReportRender(const RenderArgs& args, const OutputStats& stats,
                                      const AudioWriter& writer, FILE* summary,
                                      RenderResult& result) {
    result.peak = stats.peak;
    result.rms = stats.rms;
    std::vector<std::string> failures, warnings;
    OutputProblems(result, stats, writer.IsInteger(), &failures, &warnings);
    for (const std::string& warning : warnings) Note(warning);
    if (!args.strict) {
        for (const std::string& failure : failures) Note(failure);
    }
    fprintf(summary, "%s\n", RenderSummary(result, args.output, writer.Description()).c_str());
    fflush(summary);
    return failures;
}

void RefuseStrictFailures(const std::vector<std::string>& failures) {
    if (failures.empty()) return;
    std::string line;
    for (const std::string& failure : failures) line += (line.empty() ? "" : "; ") + failure;
    throw ToolError("--strict: " + line + " (the file is kept for inspection)", kExitFailure);
}

// The values of --preset NAME (from the presets file beside the module), as "PIN=VALUE"; the
// --set and --automate options override them.
std::vector<std::string> PresetValues(const RenderArgs& args) {
    if (args.preset.empty()) return {};
    std::vector<qvpins::Preset> presets;
    std::string error;
    if (!qvpins::ReadPresetFile(qvpins::PresetFileOf(args.module), &presets, &error)) {
        throw ToolError("--preset: " + error);
    }
    for (const qvpins::Preset& preset : presets) {
        if (preset.name != args.preset) continue;
        std::vector<std::string> values;
        for (const auto& setting : preset.settings)
            values.push_back(setting.first + "=" + setting.second);
        return values;
    }
    throw ToolError("--preset: no preset \"" + args.preset + "\" in " +
                    qvpins::PresetFileOf(args.module) + " (qvhost info lists them)");
}

void RunRender(const RenderArgs& args) {
    StopSignals stop_signals;
    const RenderSettings settings = CheckRenderArgs(args);
    const LoadedModule module = LoadModule(args.module);
    const ControlPlan plan =
        ResolveControls(module.pins, args.sets, args.automations, PresetValues(args));
    RenderInput input = OpenRenderInput(args, settings.wanted_rate);
    CheckMemory(module, plan, input.rate, settings.block, input.source->Channels(),
                settings.memory_limit);
    const int64_t tail_frames = static_cast<int64_t>(std::llround(settings.tail * input.rate));
    CheckOutputSize(settings, input, tail_frames);

    RenderOutputs outputs = OpenRenderOutputs(args, settings, input, tail_frames);
    outputs.writer->SetComment(module.identity.name + ": " + plan.Describe());
    for (const std::string& warning : plan.warnings) Note(warning);
    OutputStats stats;
    RenderResult result =
        RenderInto(module, plan, settings, input, tail_frames, *outputs.writer, &stats);
    if (outputs.plot) {
        DrawResponses(*outputs.plot, module, plan, input.rate,
                      RenderResponses(module, plan, input.rate, settings.block));
    }
    // Every output is complete: only now does any of them replace what was there.
    outputs.writer->Commit();
    if (outputs.plot) outputs.plot->Commit();

    const std::vector<std::string> failures =
        ReportRender(args, stats, *outputs.writer, outputs.summary, result);
    if (outputs.plot) {
        fprintf(outputs.summary, "%s: impulse and magnitude response\n", args.plot.c_str());
    }
    if (args.strict) RefuseStrictFailures(failures);
}

// How the render runs: blocks and tail, the file's samples, the extras (--plot, --dry) and the
// limits and checks.
void AddRenderRunOptions(CLI::App& cmd, RenderArgs& render) {
    cmd.add_option("--block", render.block, "Host block size in samples")->capture_default_str();
    cmd.add_option("--tail", render.tail, "Seconds of silence rendered after the input")
        ->capture_default_str();
    cmd.add_option("--bits", render.bits, "16 or 24 (integer PCM) or 32 (float)")
        ->capture_default_str();
    cmd.add_option("--plot", render.plot,
                   "Also draw the impulse and magnitude response at these settings "
                   "into a PNG file");
    cmd.add_option("--dry", render.dry,
                   "Mix the input into the output at this level in dB (0: unity, -6: "
                   "half); the module puts out only the delayed signal");
    cmd.add_flag("--strict", render.strict,
                 "Fail (exit 1, one line) on noise output, non-finite samples or clipping "
                 "of an integer file; without it these are notes");
    cmd.add_option("--fail-alloc", render.fail_alloc,
                   "Make every allocation of at least this many bytes by the module "
                   "fail, to see how it copes without memory");
    cmd.add_option("--max-memory", render.max_memory,
                   "Refuse a render whose instances would hold more than this (bytes, "
                   "or with K, M, G, T); default: a quarter of the machine's memory, at "
                   "most 1G");
    cmd.add_option("--max-output", render.max_output,
                   "Refuse a render whose output would hold more than this (bytes of samples "
                   "as written, or with K, M, G, T); default: twice the input file's, at least "
                   "1G (the demo: no limit)");
}

}  // namespace

std::string RenderSummary(const RenderResult& result, const std::string& path,
                          const std::string& format) {
    const double seconds = static_cast<double>(result.frames) / result.rate;
    std::string speed;
    if (result.wall_seconds > 1e-6) {
        const double factor = seconds / result.wall_seconds;
        speed = Fixed(factor, factor >= 10.0 ? 0 : 1) + "x real time";
    } else {
        speed = "faster than measurable";
    }
    std::string noise = "noise output: no";
    if (result.noise) {
        noise = "noise output: YES from " + Fixed(result.noise_start_seconds, 2) + " s (" +
                result.noise_evidence + ")";
    }
    return path + ": " + Fixed(seconds, 2) + " s, " + std::to_string(result.channels) +
           (result.channels == 1 ? " channel" : " channels") + " at " + RateText(result.rate) +
           " Hz, " + format + " | rendered in " + Fixed(result.wall_seconds, 2) + " s, " + speed +
           " | peak " + Decibels(result.peak) + ", RMS " + Decibels(result.rms) + " | " + noise;
}

void AddRenderCommand(CLI::App& app) {
    auto render = std::make_shared<RenderArgs>();
    CLI::App* render_cmd = app.add_subcommand(
        "render", "Run a module over an audio file (or the built-in demo) and write the result");
    render_cmd->add_option("MODULE", render->module, "Module library (.qvp)")->required();
    render_cmd->add_option("-i,--input", render->input,
                           "Input audio (WAV, AIFF, FLAC, Ogg...); one instance per channel. "
                           "Without it: a 4 s demo of clicks, plucks and a noise burst");
    render_cmd
        ->add_option("-o,--output", render->output,
                     "Output file; its extension chooses the format (wav, aiff, flac, ogg, mp3, "
                     "caf, w64, rf64, ... every format libsndfile writes)")
        ->required();
    render_cmd
        ->add_option("--set", render->sets,
                     "PIN=VALUE on the host's scale (L1=14, Feedback=0.6, Mix1=10); choices by "
                     "label or value (Oversample=4x, Mode=independent, Scale=1)")
        ->allow_extra_args(false);
    render_cmd->add_option("--preset", render->preset,
                           "A factory preset by name, from the presets file beside the module "
                           "(qvhost info lists them); --set and --automate override its value "
                           "of the pins they name");
    render_cmd
        ->add_option("--automate", render->automations,
                     "PIN=T:V,T:V,... linear ramps between breakpoints (seconds, host scale), "
                     "applied per sample")
        ->allow_extra_args(false);
    render_cmd->add_option("--rate", render->rate,
                           "Sample rate of the demo signal in Hz, fractions allowed (default "
                           "48000); an input file always runs at its own rate");
    AddRenderRunOptions(*render_cmd, *render);
    render_cmd->footer(
        "Examples:\n"
        "  qvhost render build/native/Tapweave2.qvp -o out/demo.wav --plot out/demo.png\n"
        "  qvhost render Tapweave2.qvp -i guitar.wav -o cab.wav --set L1=3 --set L2=5.5 "
        "--set L3=9 --set Feedback=0.3 --set Damping=4\n"
        "  qvhost render Tapweave2.qvp -i loop.wav -o flange.wav --set Scale=millisec "
        "--set Oversample=16x --automate L1=0:1,2:8,4:1");
    render_cmd->callback([render] { RunRender(*render); });
}

}  // namespace qvhost
