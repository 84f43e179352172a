/*
 * Builds the qvhost command line, runs the chosen subcommand and turns its outcome into an exit
 * status. Each subcommand stores its options as text in a shared argument struct, and its CLI11
 * callback passes that struct to a Run function, which parses and checks the values before it
 * opens any output. Failures travel as exceptions up to ParseAndRun, which prints one line and
 * picks the status; on the way the unwinding removes temporary outputs that were not committed.
 * Render and plot therefore commit only after all their work has succeeded. AddCommands has to
 * fill the app before RunCommandLine is called, because the latter inspects the registered
 * subcommands.
 */
#include "Commands.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>

#include "AudioFile.h"
#include "Automation.h"
#include "Compare.h"
#include "DemoSignal.h"
#include "ModuleInfo.h"
#include "OutputFormat.h"
#include "PinSettings.h"
#include "Plot.h"
#include "RenderChecks.h"
#include "Response.h"
#include "SignalIO.h"
#include "StopSignals.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

constexpr int32_t kMaxBlock = 1 << 20;
// The longest response recorded for `render --plot`, equal to the default of --length in the plot
// command.
constexpr double kResponseSeconds = 10.0;
// Must stay at least 2: RenderResponses divides by this value minus 1 to spread its picks from the
// first to the last breakpoint.
constexpr size_t kMaxPlotSnapshots = 4;

struct InfoArgs {
    std::string module;
    bool json = false;
};

// Empty text means the option was not given: no `input` selects the demo signal, no `plot` skips
// the drawing, no `dry` leaves the input out of the mix. Fields with a preset value show it in the
// help text through capture_default_str.
struct RenderArgs {
    std::string module, input, output, plot;
    std::vector<std::string> sets, automations;
    std::string rate, block = "1024", tail = "1", bits = "32", fail_alloc, max_memory, dry;
    bool strict = false;
};

struct PlotArgs {
    std::string module, output;
    std::vector<std::string> sets;
    std::string rate, block = "1024", length = "10", max_memory;
};

// Goes to standard error, so that a note never ends up inside audio, JSON or a report on standard
// output.
void Note(const std::string& text) {
    fprintf(stderr, "qvhost: note: %s\n", text.c_str());
}

// A bar on standard error, only when it is a terminal and the render is slow enough to need it.
class ProgressBar {
public:
    // The clock starts here, so the bar has to be created right before the render for its estimate
    // of the remaining time to be right.
    ProgressBar() : enabled_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}
    // Also runs when the render throws, so the bar is erased before the error message is printed
    // on the same terminal line.
    ~ProgressBar() { Clear(); }

    // `done` and `total` are frames, and `rate` only converts them to seconds for display. It may
    // be called as often as the render likes, because it limits its own drawing.
    void Update(int64_t done, int64_t total, double rate) {
        if (!enabled_) return;
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // Nothing is drawn during the first second, so quick renders stay silent. After that at
        // least 100 ms pass between two updates. `last_` is read only once `shown_` is true, that
        // is, after it has been set.
        if (elapsed < 1.0 || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
        last_ = now;
        shown_ = true;
        if (total < done) {  // a stream: its length is known only at its end
            fprintf(stderr, "\rrendering %.1f s ", done / rate);
            fflush(stderr);
            return;
        }
        // The stream case has returned above, so the fraction is at most 1 and `width - filled`
        // below cannot go negative, which as a string length would become a huge number.
        const double fraction = total > 0 ? static_cast<double>(done) / total : 1.0;
        const int width = 30;
        const int filled = static_cast<int>(fraction * width);
        // Assumes a constant speed: 2 s spent on a quarter of the work predicts 8 s in all, so 6 s
        // are left. At fraction 0 there is nothing to extrapolate from.
        const double left = fraction > 0.0 ? elapsed / fraction - elapsed : 0.0;
        fprintf(stderr, "\rrendering [%s%s] %3d%%  %.1f of %.1f s, %.0f s left ",
                std::string(filled, '#').c_str(), std::string(width - filled, '-').c_str(),
                static_cast<int>(fraction * 100.0), done / rate, total / rate, left);
        fflush(stderr);
    }
    // Returns to the start of the line and erases it with the terminal's escape sequence.
    // Resetting `shown_` makes a second call do nothing, which matters because RunRender calls it
    // and the destructor follows.
    void Clear() {
        if (!shown_) return;
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

// Zero is refused because RunRender uses 0 to say that the option is absent. The upper bound keeps
// the value inside a 64-bit size_t before the cast.
size_t ParseBytes(const std::string& text) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value) ||
        value > 1e18) {
        throw ToolError("--fail-alloc must be a positive whole number of bytes, got '" + text +
                        "'");
    }
    return static_cast<size_t>(value);
}

std::string PlotTitle(const LoadedModule& module, double rate) {
    return module.identity.name + " at " + RateText(rate) + " Hz";
}

// The responses to draw for a render: one at the fixed settings, or, with automation, one at
// each of up to four breakpoint times (the first, the last and some between).
std::vector<Response> RenderResponses(const LoadedModule& module, const ControlPlan& plan,
                                      double rate, int32_t block) {
    std::vector<Response> responses;
    if (!plan.HasAutomation()) {
        responses.push_back(MeasureResponse(*module.library, plan, rate, block, kResponseSeconds));
        return responses;
    }
    const std::vector<double> times = plan.BreakpointTimes();
    std::vector<double> chosen;
    if (times.size() <= kMaxPlotSnapshots) {
        chosen = times;
    } else {
        // Spreads the picks evenly over the indices, not over time, and always includes both ends.
        // Ten breakpoints give indices 0, 3, 6 and 9; six give 0, 1, 3 and 5. Multiplying before
        // dividing is what makes the last pick land exactly on the final index.
        for (size_t i = 0; i < kMaxPlotSnapshots; ++i) {
            chosen.push_back(times[i * (times.size() - 1) / (kMaxPlotSnapshots - 1)]);
        }
    }
    // Times with the same values (a sweep that returns) share one curve and one label.
    std::vector<std::vector<double>> seen;
    for (double t : chosen) {
        // Freezes the automation at this moment, so that the response is measured at constant
        // settings.
        const ControlPlan at = plan.At(t);
        std::vector<double> values;
        for (const SampleControl& control : at.samples) values.push_back(control.host_value);
        // The comparison is exact, value by value. `seen` and `responses` grow together, so a
        // position found in one is valid in the other. For L1=0:1,2:8,4:1 the times 0 and 4 match,
        // and the first curve's label gains the second time.
        const auto same = std::find(seen.begin(), seen.end(), values);
        if (same != seen.end()) {
            responses[same - seen.begin()].label += ", " + FormatNumber(t) + " s";
            continue;
        }
        seen.push_back(values);
        Response r = MeasureResponse(*module.library, at, rate, block, kResponseSeconds);
        r.label = "at " + FormatNumber(t) + " s";
        responses.push_back(std::move(r));
    }
    return responses;
}

// A label is present when the curves belong to different breakpoint times and tells the user which
// one is meant; with fixed settings there is a single curve and the note goes without it.
void WarnAboutResponses(const std::vector<Response>& responses) {
    for (const Response& r : responses) {
        if (r.noise) {
            Note("the module put out its noise instead of a response" +
                 (r.label.empty() ? std::string() : " " + r.label));
        }
    }
}

uint64_t MemoryLimit(const std::string& text) {
    return text.empty() ? DefaultMemoryLimit() : ParseMemorySize(text, "--max-memory");
}

// Refuses settings that would make the instances hold more than `limit` bytes, before any of
// them is created for the render (one is opened to measure).
void CheckMemory(const LoadedModule& module, const ControlPlan& plan, double rate, int32_t block,
                 int channels, uint64_t limit) {
    uint64_t per_instance = 0;
    const uint64_t need = EstimateRenderMemory(*module.library, plan, rate, block, channels,
                                               module.pins.size(), limit, &per_instance);
    // Reaching the limit exactly is allowed; only a need above it stops the render.
    if (need <= limit) return;
    const std::string instances =
        channels == 1 ? std::string("1 instance")
                      : std::to_string(channels) + " instances of " + Bytes(per_instance);
    throw ToolError("the render would need at least " + Bytes(need) + " (" + instances + " at " +
                    Fixed(rate, 0) + " Hz), more than the " + Bytes(limit) +
                    " that --max-memory allows");
}

// The whole text is built before any of it is printed, so a module that fails to load leaves
// standard output empty.
void RunInfo(const InfoArgs& args) {
    const LoadedModule module = LoadModule(args.module);
    const std::string text = args.json ? InfoJson(module) : InfoText(module);
    fputs(text.c_str(), ToolStdout());
}

// The signal a render reads: the input file, or the demo signal at --rate.
struct RenderInput {
    // Declared before `source`, and so destroyed after it, because a FileSource works on this
    // reader. Being on the heap, the reader also keeps its address when the struct is moved. It
    // stays null for the demo signal.
    std::unique_ptr<AudioReader> reader;
    std::unique_ptr<SignalSource> source;
    double rate = DemoSignal::kDefaultRate;
};

// `wanted_rate` is 0 when --rate was not given. The demo signal is generated at the wanted rate,
// but a file is never resampled: for a 48000 Hz file, --rate 48000 is accepted as redundant and
// --rate 44100 is an error.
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

// The notes and the summary line of a finished render, from the levels of what was written
// (with --dry, the mix); returns what --strict turns into a failure.
std::vector<std::string> ReportRender(const RenderArgs& args, const OutputStats& stats,
                                      const AudioWriter& writer, FILE* summary,
                                      RenderResult& result) {
    // Replaces the levels in the result with those of the frames handed to the writer, so that the
    // checks and the summary line below describe the file.
    result.peak = stats.peak;
    result.rms = stats.rms;
    std::vector<std::string> failures, warnings;
    OutputProblems(result, stats, writer.IsInteger(), &failures, &warnings);
    for (const std::string& warning : warnings) Note(warning);
    // With --strict the failures are not printed here, because RunRender puts them into its error
    // message and they would appear twice.
    if (!args.strict) {
        for (const std::string& failure : failures) Note(failure);
    }
    fprintf(summary, "%s\n", RenderSummary(result, args.output, writer.Description()).c_str());
    // Flushed now so that the summary comes out before the error that --strict may raise next.
    fflush(summary);
    return failures;
}

// Works in stages whose order matters: parse the options, load the module, open the input, check
// memory, open the outputs, render, draw the plot, commit, report. Each stage can throw, and until
// the commits the destinations still hold what they held before.
void RunRender(const RenderArgs& args) {
    // Declared first, so it is in place before any temporary file exists and is the last local to
    // be destroyed.
    StopSignals stop_signals;
    // Everything the user typed is checked before any file is touched.
    const int32_t block = ParseBlockSize(args.block, "--block");
    const double tail = ParseSeconds(args.tail, "--tail");
    const int bits = ParseBits(args.bits);
    const size_t fail_alloc = args.fail_alloc.empty() ? 0 : ParseBytes(args.fail_alloc);
    const double wanted_rate = args.rate.empty() ? 0.0 : ParseSampleRate(args.rate, "--rate");
    const double dry_gain = args.dry.empty() ? 0.0 : ParseDryGain(args.dry);
    const uint64_t memory_limit = MemoryLimit(args.max_memory);
    // Has to precede the opening of the outputs: a commit renames over its destination, so an
    // output that names the module or the input would replace it.
    RefuseSameFiles({{"the module", args.module}, {"the input", args.input}},
                    {{"--output", args.output}, {"--plot", args.plot}});
    ContainerFor(args.output);  // an extension no format has is refused before any work

    const LoadedModule module = LoadModule(args.module);
    const ControlPlan plan = ResolveControls(module.pins, args.sets, args.automations);

    RenderInput input = OpenRenderInput(args, wanted_rate);
    const std::unique_ptr<SignalSource>& source = input.source;
    const double rate = input.rate;

    // Each channel gets its own instance, so the channel count of the input multiplies the memory
    // needed. This is why the input is opened before the check.
    CheckMemory(module, plan, rate, block, source->Channels(), memory_limit);
    const int64_t tail_frames = static_cast<int64_t>(std::llround(tail * rate));

    std::unique_ptr<TempOutput> plot_output;
    if (!args.plot.empty()) {
        // Asked for before the render, so that a missing plotter is reported at once and not after
        // minutes of work.
        RequirePlotter();
        plot_output = std::make_unique<TempOutput>(args.plot);
    }
    // A source that does not know its length reports a negative count, which is passed on as -1.
    // The 4 s demo at 48000 Hz with the default tail of 1 s gives 192000 + 48000 = 240000 frames.
    const int64_t expected = source->Frames() >= 0 ? source->Frames() + tail_frames : -1;
    // File headers hold whole rates; the module runs at the exact one.
    const int file_rate = static_cast<int>(std::lround(rate));
    AudioWriter writer(args.output, source->Channels(), file_rate, bits, expected);
    if (file_rate != rate) {
        Note("the module runs at " + RateText(rate) + " Hz; the file's header says " +
             std::to_string(file_rate) + " Hz, the nearest rate a file can hold");
    }
    // The summary goes where the audio does not.
    FILE* const summary =
        writer.IsStandardOutput() || (plot_output && plot_output->IsStandardOutput())
            ? stderr
            : ToolStdout();
    // Set before the first frame is written, since some formats cannot take text once the audio
    // data has begun.
    writer.SetComment(module.identity.name + ": " + plan.Describe());
    for (const std::string& warning : plan.warnings) Note(warning);

    ProgressBar bar;
    WriterSink sink(writer);
    // The signal runs from the source through the tap into the module, then through the mix and
    // the sink into the writer. The tap is switched on only for a nonzero gain, and the mix reads
    // the dry signal back from it. Each object refers to earlier ones, so this order of
    // declarations must be kept.
    DryTapSource tap(*source, dry_gain != 0.0);
    DryMixSink mix(sink, tap, source->Channels(), dry_gain);
    RenderOptions options;
    options.rate = rate;
    options.block = block;
    options.tail_frames = tail_frames;
    options.fail_alloc_bytes = fail_alloc;
    options.stop = StopFlag();
    // The callback holds the bar by reference, which is valid because the bar outlives the call to
    // RenderModule.
    options.progress = [&bar, rate](int64_t done, int64_t total) { bar.Update(done, total, rate); };
    RenderResult result = RenderModule(*module.library, plan, tap, mix, options);
    bar.Clear();
    // Completes the audio without giving it its final name. Drawing the plot can still fail, and
    // the previous output file must survive that.
    writer.Finish();

    if (plot_output) {
        const std::vector<Response> responses = RenderResponses(module, plan, rate, block);
        WarnAboutResponses(responses);
        WriteResponsePlot(*plot_output, PlotTitle(module, rate), plan.Describe(), responses);
    }
    // Every output is complete: only now does any of them replace what was there.
    writer.Commit();
    if (plot_output) plot_output->Commit();

    // The statistics come from the mix and not from the module's own output, so clipping caused by
    // the added dry signal is seen as well.
    const std::vector<std::string> failures =
        ReportRender(args, mix.Stats(), writer, summary, result);
    if (plot_output) {
        fprintf(summary, "%s: impulse and magnitude response\n", args.plot.c_str());
    }
    // Thrown only after the commits, so the exit status says failure while the file remains at its
    // destination to be examined.
    if (args.strict && !failures.empty()) {
        std::string line;
        for (const std::string& failure : failures) line += (line.empty() ? "" : "; ") + failure;
        throw ToolError("--strict: " + line + " (the file is kept for inspection)", kExitFailure);
    }
}

// The sequence of RunRender without audio: typed values first, then module and memory, and the
// output last. The response is measured on a single channel, hence the 1 passed to CheckMemory.
void RunPlot(const PlotArgs& args) {
    StopSignals stop_signals;
    const int32_t block = ParseBlockSize(args.block, "--block");
    const double rate =
        args.rate.empty() ? DemoSignal::kDefaultRate : ParseSampleRate(args.rate, "--rate");
    const double length = ParseSeconds(args.length, "--length");
    // ParseSeconds lets 0 through, but a response of no length cannot be drawn.
    if (!(length > 0.0)) throw ToolError("--length must be more than 0 seconds");
    const uint64_t memory_limit = MemoryLimit(args.max_memory);
    RefuseSameFiles({{"the module", args.module}}, {{"--output", args.output}});

    const LoadedModule module = LoadModule(args.module);
    const ControlPlan plan = ResolveControls(module.pins, args.sets, {});
    CheckMemory(module, plan, rate, block, 1, memory_limit);
    RequirePlotter();
    TempOutput output(args.output);
    for (const std::string& warning : plan.warnings) Note(warning);

    std::vector<Response> responses;
    responses.push_back(MeasureResponse(*module.library, plan, rate, block, length));
    WarnAboutResponses(responses);
    WriteResponsePlot(output, PlotTitle(module, rate), plan.Describe(), responses);
    output.Commit();
    // When the image itself goes to standard output, the summary moves to standard error so as not
    // to corrupt it.
    FILE* const summary = output.IsStandardOutput() ? stderr : ToolStdout();
    fprintf(summary, "%s: impulse and magnitude response\n", args.output.c_str());
}

// Keeps every reported error on one line, even when a library's message spans several: "a\nb\n"
// becomes "a b". The text is taken by value because it is edited in place.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// Returns 0 for 32-bit float, which is how AudioWriter expects it; 16 and 24 stand for integer
// PCM.
int ParseBits(const std::string& text) {
    if (text == "16") return 16;
    if (text == "24") return 24;
    if (text == "32") return 0;
    throw ToolError("--bits must be 16, 24 or 32 (float), got '" + text + "'");
}

// Size has its own message, so that the user learns the limit: 1048577 is a valid whole number but
// one above the maximum of 1048576. Both checks precede the cast, which therefore always fits.
int32_t ParseBlockSize(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value)) {
        throw ToolError(option + " must be a positive whole number of samples, got '" + text + "'");
    }
    if (value > kMaxBlock) {
        throw ToolError(option + " " + text + " is too large (at most " +
                        std::to_string(kMaxBlock) + ")");
    }
    return static_cast<int32_t>(value);
}

// For places that need a whole rate; ParseSampleRate is the one that accepts fractions. The upper
// bound is the largest int32_t, so the cast cannot overflow.
int32_t ParseRate(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value) ||
        value > 2147483647.0) {
        throw ToolError(option + " must be a positive whole number of Hz, got '" + text + "'");
    }
    return static_cast<int32_t>(value);
}

// The bound lets callers round the result to an int without overflow, as RunRender does for the
// file header.
double ParseSampleRate(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value > 2147483647.0) {
        throw ToolError(option +
                        " must be a sample rate of at least 1 Hz (fractions allowed), got '" +
                        text + "'");
    }
    return value;
}

// Zero is valid here, and callers that need a positive time check for it themselves. The cap of
// one day keeps seconds times rate near 1.9e14 at the highest rate, well within an int64_t frame
// count.
double ParseSeconds(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 0.0 || value > 86400.0) {
        throw ToolError(option + " must be a number of seconds from 0 to 86400, got '" + text +
                        "'");
    }
    return value;
}

// Accepts fractions and either case of the unit, and rounds down to whole bytes: "1.5k" becomes
// 1.5 * 1024 = 1536. The message is built in advance because two checks share it.
uint64_t ParseMemorySize(const std::string& text, const std::string& option) {
    const std::string message = option + " must be a size in bytes with an optional K, M, G or T " +
                                "(powers of 1024), got '" + text + "'";
    std::string number = text;
    double scale = 1.0;
    if (!number.empty()) {
        const char unit =
            static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
        const char* const units = "KMGT";
        for (int k = 0; units[k] != '\0'; ++k) {
            if (unit == units[k]) {
                // Each unit is 1024 times the one before: K at index 0 gives 2^10, M gives 2^20
                // and T gives 2^40. The letter is removed so that only the number is left to
                // parse.
                scale = std::ldexp(1.0, 10 * (k + 1));
                number.pop_back();
            }
        }
    }
    double value = 0.0;
    if (!ParseFiniteNumber(number, &value) || value < 0.0) throw ToolError(message);
    const double bytes = std::floor(value * scale);
    // As a double the upper constant rounds to 2^64, so `>=` refuses precisely the values that a
    // uint64_t cannot hold. The lower test also catches fractions of a byte, which the floor has
    // turned into 0.
    if (bytes < 1.0 || bytes >= 18446744073709551615.0) throw ToolError(message);
    return static_cast<uint64_t>(bytes);
}

// A quarter of the physical memory, but at most 1 GiB: a machine with 2 GiB gets 512 MiB, one with
// 16 GiB gets the ceiling. When the system does not report its size, the ceiling is used.
uint64_t DefaultMemoryLimit() {
    constexpr uint64_t kCeiling = uint64_t{1} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
    // Dividing the page count before multiplying keeps the product small; the at most three pages
    // lost to rounding do not matter.
    const uint64_t quarter = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page_size);
    return std::min(kCeiling, quarter);
}

// Accepts digits only and leaves `*seed` untouched on failure. The largest 64-bit value has 20
// digits, so longer text is refused at once, even if it is padded with zeros.
bool ParseSeed(const std::string& text, uint64_t* seed) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it can happen. After 1844674407370955161 a final 5 is
        // accepted, since (UINT64_MAX - 5) / 10 equals that number, but for a 6 the quotient is
        // one smaller and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *seed = value;
    return true;
}

std::string RenderSummary(const RenderResult& result, const std::string& path,
                          const std::string& format) {
    const double seconds = static_cast<double>(result.frames) / result.rate;
    std::string speed;
    // Guards the division below against a render too short for the clock.
    if (result.wall_seconds > 1e-6) {
        const double factor = seconds / result.wall_seconds;
        // One decimal only for small factors, where it matters: 5 s of audio in 2 s reads 2.5x, in
        // 0.3 s it reads 17x.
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

namespace {

// As in the other commands here, the argument struct is shared with the callback, because CLI11
// fills it during parsing, long after this function has returned.
void AddInfoCommand(CLI::App& app) {
    auto info = std::make_shared<InfoArgs>();
    CLI::App* info_cmd = app.add_subcommand(
        "info",
        "Show a module's identity and pin table (index, name, direction, type, default, "
        "range or choices, flags)");
    info_cmd->add_option("MODULE", info->module, "Module library (.qvp)")->required();
    info_cmd->add_flag("--json", info->json, "Print a JSON document instead of text");
    info_cmd->footer("Example:\n  qvhost info build/native/Tapweave2.qvp --json");
    info_cmd->callback([info] { RunInfo(*info); });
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
    // One value per --set, so that a following positional argument is not taken for another
    // setting. The option can be repeated, and the values collect in the vector.
    render_cmd
        ->add_option("--set", render->sets,
                     "PIN=VALUE on the host's scale (L1=14, Feedback=0.6, Mix1=10); choices by "
                     "label or value (Oversample=4x, Mode=independent, Scale=1)")
        ->allow_extra_args(false);
    render_cmd
        ->add_option("--automate", render->automations,
                     "PIN=T:V,T:V,... linear ramps between breakpoints (seconds, host scale), "
                     "applied per sample")
        ->allow_extra_args(false);
    // The default is given in the text and not preset in the field: RunRender must be able to tell
    // an absent --rate from a typed 48000, which is an error for a file at another rate.
    render_cmd->add_option("--rate", render->rate,
                           "Sample rate of the demo signal in Hz, fractions allowed (default "
                           "48000); an input file always runs at its own rate");
    render_cmd->add_option("--block", render->block, "Host block size in samples")
        ->capture_default_str();
    render_cmd->add_option("--tail", render->tail, "Seconds of silence rendered after the input")
        ->capture_default_str();
    render_cmd->add_option("--bits", render->bits, "16 or 24 (integer PCM) or 32 (float)")
        ->capture_default_str();
    render_cmd->add_option("--plot", render->plot,
                           "Also draw the impulse and magnitude response at these settings "
                           "into a PNG file");
    render_cmd->add_option("--dry", render->dry,
                           "Mix the input into the output at this level in dB (0: unity, -6: "
                           "half); the module puts out only the delayed signal");
    render_cmd->add_flag("--strict", render->strict,
                         "Fail (exit 1, one line) on noise output, non-finite samples or clipping "
                         "of an integer file; without it these are notes");
    render_cmd->add_option("--fail-alloc", render->fail_alloc,
                           "Make every allocation of at least this many bytes by the module "
                           "fail, to see how it copes without memory");
    render_cmd->add_option("--max-memory", render->max_memory,
                           "Refuse a render whose instances would hold more than this (bytes, "
                           "or with K, M, G, T); default: a quarter of the machine's memory, at "
                           "most 1G");
    render_cmd->footer(
        "Examples:\n"
        "  qvhost render build/native/Tapweave2.qvp -o out/demo.wav --plot out/demo.png\n"
        "  qvhost render Tapweave2.qvp -i guitar.wav -o cab.wav --set L1=3 --set L2=5.5 "
        "--set L3=9 --set Feedback=0.3 --set Damping=4\n"
        "  qvhost render Tapweave2.qvp -i loop.wav -o flange.wav --set Scale=millisec "
        "--set Oversample=16x --automate L1=0:1,2:8,4:1");
    render_cmd->callback([render] { RunRender(*render); });
}

void AddPlotCommand(CLI::App& app) {
    auto plot = std::make_shared<PlotArgs>();
    CLI::App* plot_cmd =
        app.add_subcommand("plot",
                           "Draw a module's impulse response and magnitude response (dB over log "
                           "frequency) at the given settings into a PNG file");
    plot_cmd->add_option("MODULE", plot->module, "Module library (.qvp)")->required();
    plot_cmd->add_option("-o,--output", plot->output, "PNG file to write")->required();
    plot_cmd->add_option("--set", plot->sets, "PIN=VALUE on the host's scale, as for render")
        ->allow_extra_args(false);
    // An empty value falls back to the demo signal's default rate in RunPlot.
    plot_cmd->add_option("--rate", plot->rate,
                         "Sample rate in Hz, fractions allowed (default 48000)");
    plot_cmd->add_option("--block", plot->block, "Host block size in samples")
        ->capture_default_str();
    plot_cmd
        ->add_option("--length", plot->length,
                     "Longest impulse response to record, in seconds (it stops earlier once "
                     "it has decayed by 100 dB)")
        ->capture_default_str();
    plot_cmd->add_option("--max-memory", plot->max_memory,
                         "Refuse settings whose instance would hold more than this, as for "
                         "render");
    plot_cmd->footer(
        "Example:\n"
        "  qvhost plot build/native/Tapweave2.qvp -o comb.png --set Feedback=0.9 "
        "--set Damping=2");
    plot_cmd->callback([plot] { RunPlot(*plot); });
}

}  // namespace

void AddCommands(CLI::App& app) {
    // Exactly one subcommand per call. Both settings are made before the subcommands are added,
    // because CLI11 copies fallthrough into a subcommand at its creation; an option unknown to a
    // subcommand is then an error there and is not tried on the main app.
    app.require_subcommand(1);
    app.fallthrough(false);
    app.set_version_flag("--version", std::string("qvhost ") + QVHOST_VERSION);

    AddInfoCommand(app);
    AddRenderCommand(app);
    AddPlotCommand(app);
    AddCompareCommand(app);
    AddDemoCommand(app);
    AddBenchCommand(app);
}

namespace {

// Parses the arguments, runs the command and converts every outcome to an exit status. The
// subcommands must already be registered, since the seed check and the test for unknown commands
// both walk through them.
int ParseAndRun(CLI::App& app, int argc, char** argv) {
    // Seeds are whole numbers that fit 64 bits: no sign, no exponent, no wrapping.
    for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>())) {
        // Yields null when a subcommand has no --seed, so the check is attached only where the
        // option exists.
        if (CLI::Option* seed = sub->get_option_no_throw("--seed")) {
            // CLI11 treats an empty string from a validator as success and any other as the error
            // text. The parsed number is dropped here, because only its validity counts.
            seed->check(CLI::Validator(
                [](std::string& text) {
                    uint64_t value = 0;
                    return ParseSeed(text, &value)
                               ? std::string()
                               : "must be a whole number from 0 to 18446744073709551615, got '" +
                                     text + "'";
                },
                "SEED", "seed"));
        }
    }
    // A misspelt command would otherwise be reported as a missing one.
    if (argc > 1 && argv[1][0] != '-') {
        // The const reference selects the overload whose filter takes const apps.
        const CLI::App& commands = app;
        std::string names;
        bool known = false;
        for (const CLI::App* sub :
             commands.get_subcommands(std::function<bool(const CLI::App*)>())) {
            names += (names.empty() ? "" : ", ") + sub->get_name();
            // check_name also honours aliases, which a plain comparison with get_name would miss.
            known = known || sub->check_name(argv[1]);
        }
        if (!known) {
            fprintf(stderr, "qvhost: error: unknown command '%s' (commands: %s)\n", argv[1],
                    names.c_str());
            return kExitUsage;
        }
    }
    try {
        // Parsing also invokes the callback of the chosen subcommand, so the whole command runs
        // inside this try block and its exceptions arrive below.
        app.parse(argc, argv);
        return kExitOk;
    } catch (const CLI::Success& e) {
        return app.exit(e, ToolStdoutStream(), std::cerr);  // --help
    } catch (const CLI::RuntimeError& e) {
        const std::string message = e.what();
        // "Runtime error" is the text CLI11 fills in when such an exception carries only an exit
        // code; it would tell the user nothing, so it is not printed.
        if (!message.empty() && message != "Runtime error") {
            fprintf(stderr, "qvhost: error: %s\n", OneLine(message).c_str());
        }
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        std::string command = "qvhost";
        // Without a filter the list holds the subcommands that were parsed, so the hint names the
        // right help page, for example 'qvhost render --help'.
        for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
        fprintf(stderr, "qvhost: error: %s (see '%s --help')\n", OneLine(e.what()).c_str(),
                command.c_str());
        return kExitUsage;
    } catch (const ToolError& e) {
        // The stop flag is checked too, because an interruption can surface as some other error,
        // such as a failed write, which would hide the real cause.
        if (e.Status() == kExitInterrupted || StopRequested()) {
            fprintf(stderr, "qvhost: interrupted; nothing was written\n");
            return kExitInterrupted;
        }
        fprintf(stderr, "qvhost: error: %s\n", OneLine(e.what()).c_str());
        return e.Status();
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "qvhost: error: out of memory\n");
        return kExitFailure;
    } catch (const std::exception& e) {
        fprintf(stderr, "qvhost: error: %s\n", OneLine(e.what()).c_str());
        return kExitFailure;
    }
}

}  // namespace

// Wraps ParseAndRun with the handling of standard output. The two calls before it must come first,
// as modules are loaded and output is written while the command runs; the flushes must come after
// it, since a write error may show only then.
int RunCommandLine(CLI::App& app, int argc, char** argv) {
    // A reader that goes away is a write error to report, not a reason to die silently.
    signal(SIGPIPE, SIG_IGN);
    // What a module prints must not land in the audio, JSON or report on standard output.
    SeparateModuleOutput();
    int status = ParseAndRun(app, argc, argv);
    // Help text goes through the C++ stream and the commands' output through the FILE, so both
    // have to be flushed before the status is final.
    ToolStdoutStream().flush();
    // Output that could not be delivered turns success into failure. A status that already reports
    // an error is kept, because it is closer to the cause.
    if (!FlushToolStdout() && status == kExitOk) {
        fprintf(stderr, "qvhost: error: cannot write to standard output: %s\n", strerror(errno));
        status = kExitFailure;
    }
    size_t size = 0;
    // Fetches at most the first 200 bytes for the quotation below, while `size` receives the full
    // count for the message.
    const std::string caught = CaughtModuleOutput(200, &size);
    if (size > 0) {
        std::string first = OneLine(caught.substr(0, caught.find('\n')));
        for (char& c : first) {
            // Control characters become spaces, so that an escape sequence printed by a module
            // cannot act on the user's terminal. The cast matters where char is signed: bytes of
            // UTF-8 text from 0x80 up would be negative and be wiped as well.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        }
        fprintf(stderr,
                "qvhost: note: the module printed %zu byte%s to standard output, kept out of the "
                "tool's output: \"%s%s\"\n",
                size, size == 1 ? "" : "s", first.c_str(), first.size() < size ? "..." : "");
    }
    return status;
}

}  // namespace qvhost
