/*
 * Measures a module's impulse response at the given settings and draws it with its magnitude
 * response into a PNG. Option values, file names, memory needs and the plotter are all checked
 * before the output is opened, and the output is committed only after drawing has succeeded.
 */
#include "PlotCommand.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "DemoSignal.h"
#include "ModuleInfo.h"
#include "Options.h"
#include "PinSettings.h"
#include "Plot.h"
#include "RenderSteps.h"
#include "Response.h"
#include "SafeFile.h"
#include "StopSignals.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

struct PlotArgs {
    std::string module, output;
    std::vector<std::string> sets;
    // Defaults kept as text go through the same parsers as typed values and appear in the help; an
    // empty rate or memory limit selects a default computed later.
    std::string rate, block = "1024", length = "10", max_memory;
};

void RunPlot(const PlotArgs& args) {
    // Declared first, so it outlives the module and the output below.
    StopSignals stop_signals;
    const int32_t block = ParseBlockSize(args.block, "--block");
    const double rate =
        args.rate.empty() ? DemoSignal::kDefaultRate : ParseSampleRate(args.rate, "--rate");
    const double length = ParseSeconds(args.length, "--length");
    // ParseSeconds allows 0, which suits a render's tail but would leave nothing to record here.
    if (!(length > 0.0)) throw ToolError("--length must be more than 0 seconds");
    const uint64_t memory_limit = MemoryLimit(args.max_memory);
    RefuseSameFiles({{"the module", args.module}}, {{"--output", args.output}});

    const LoadedModule module = LoadModule(args.module);
    const ControlPlan plan = ResolveControls(module.pins, args.sets, {});
    // The 1 is the channel count: a plot measures a single instance, whereas render passes its
    // input's channels.
    CheckMemory(module, plan, rate, block, 1, memory_limit);
    RequirePlotter();
    TempOutput output(args.output);
    for (const std::string& warning : plan.warnings) Note(warning);

    // DrawResponses takes a list; this command gives it one response, at the requested settings.
    std::vector<Response> responses;
    responses.push_back(MeasureResponse(*module.library, plan, rate, block, length));
    DrawResponses(output, module, plan, rate, responses);
    output.Commit();
    // When the PNG itself goes to standard output, the summary line must not be mixed into its
    // bytes.
    FILE* const summary = output.IsStandardOutput() ? stderr : ToolStdout();
    fprintf(summary, "%s: impulse and magnitude response\n", args.output.c_str());
}

}  // namespace

void AddPlotCommand(CLI::App& app) {
    // The options and the callback use this object after the function has returned, so the
    // callback shares its ownership.
    auto plot = std::make_shared<PlotArgs>();
    CLI::App* plot_cmd =
        app.add_subcommand("plot",
                           "Draw a module's impulse response and magnitude response (dB over log "
                           "frequency) at the given settings into a PNG file");
    plot_cmd->add_option("MODULE", plot->module, "Module library (.qvp)")->required();
    plot_cmd->add_option("-o,--output", plot->output, "PNG file to write")->required();
    plot_cmd->add_option("--set", plot->sets, "PIN=VALUE on the host's scale, as for render")
        ->allow_extra_args(false);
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

}  // namespace qvhost
