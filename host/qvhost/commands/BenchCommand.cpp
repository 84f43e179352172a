/*
 * Registers the bench subcommand and runs it from the parsed command line. The options arrive as
 * text in a shared BenchArgs; its callback has them converted and checked, loads the module,
 * resolves the pin settings and compares the memory needed with the limit before anything is
 * timed. The result is then printed as text or JSON. A ToolError thrown at one of these steps
 * skips the later ones, so a refused setting leaves no partial report.
 */
#include "BenchCommand.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"
#include "DemoSignal.h"
#include "ModuleInfo.h"
#include "Options.h"
#include "PinSettings.h"
#include "RenderEngine.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

// Numbers stay text until CheckBenchArgs parses them, so its errors can name the option. The
// values given here are the defaults; an empty rate means that none was given.
struct BenchArgs {
    std::string module, rate, block = "1024", instances = "1", seconds = "1", runs = "7",
                              max_memory;
    std::vector<std::string> sets;
    bool json = false;
};

BenchSettings CheckBenchArgs(const BenchArgs& args) {
    BenchSettings settings;
    settings.block = ParseBlockSize(args.block, "--block");
    settings.rate =
        args.rate.empty() ? DemoSignal::kDefaultRate : ParseSampleRate(args.rate, "--rate");
    settings.instances = ParseCount(args.instances, "--instances", 4096);
    settings.runs = ParseCount(args.runs, "--runs", 1000);
    settings.seconds = ParseSeconds(args.seconds, "--seconds");
    // The negated comparison refuses NaN as well as zero and negative lengths.
    if (!(settings.seconds > 0.0)) throw ToolError("--seconds must be more than 0");
    return settings;
}

// As for render: the instances must fit in --max-memory, measured on one of them (which is
// never granted more than the limit while it is measured).
void CheckBenchMemory(const LoadedModule& module, const ControlPlan& plan,
                      const BenchSettings& settings, uint64_t limit) {
    const int32_t instances = settings.instances;
    uint64_t per_instance = 0;
    const uint64_t need = EstimateRenderMemory(*module.library, plan, settings.rate, settings.block,
                                               instances, module.pins.size(), limit, &per_instance);
    // A need equal to the limit still passes.
    if (need > limit) {
        throw ToolError("the bench would need at least " + Bytes(need) + " (" +
                        std::to_string(instances) + " instance" + (instances == 1 ? "" : "s") +
                        " of " + Bytes(per_instance) + " at " + Fixed(settings.rate, 0) +
                        " Hz), more than the " + Bytes(limit) + " that --max-memory allows");
    }
}

void RunBench(const BenchArgs& args) {
    const BenchSettings settings = CheckBenchArgs(args);
    // Both this and the settings come before LoadModule, so a bad length such as 0 seconds is
    // reported without opening the library.
    const uint64_t memory_limit = MemoryLimit(args.max_memory);
    const LoadedModule module = LoadModule(args.module);
    const ControlPlan plan = ResolveControls(module.pins, args.sets, {});
    for (const std::string& warning : plan.warnings) Note(warning);
    CheckBenchMemory(module, plan, settings, memory_limit);
    const BenchResult result = MeasureBench(args.module, module, plan, settings);
    const std::string text = args.json ? BenchJson(result) : BenchText(result);
    fputs(text.c_str(), ToolStdout());
}

}  // namespace

void AddBenchCommand(CLI::App& app) {
    // Parsing fills this object after the function has returned, so it cannot be a local; the
    // callback's copy of the pointer keeps it alive for the options that refer to its fields.
    auto args = std::make_shared<BenchArgs>();
    CLI::App* cmd = app.add_subcommand(
        "bench",
        "Measure a module's CPU cost at given settings: ns per sample and share of the real-time "
        "budget, min and median of repeated runs, for N instances processed one after another");
    cmd->add_option("MODULE", args->module, "Module library (.qvp)")->required();
    // One value per --set: without the limit, a vector option would also take the words after it,
    // and a MODULE placed there would be read as another setting. Several pins need the option
    // repeated.
    cmd->add_option("--set", args->sets, "PIN=VALUE on the host's scale, as for render")
        ->allow_extra_args(false);
    cmd->add_option("--instances", args->instances, "Instances processed one after another")
        ->capture_default_str();
    // The field's default is empty, so the help text states the rate by hand and must be kept in
    // step with DemoSignal::kDefaultRate.
    cmd->add_option("--rate", args->rate, "Sample rate in Hz, fractions allowed (default 48000)");
    cmd->add_option("--block", args->block, "Host block size in samples")->capture_default_str();
    cmd->add_option("--seconds", args->seconds, "Seconds of audio per run")->capture_default_str();
    cmd->add_option("--runs", args->runs, "Timed runs (after one warm-up run)")
        ->capture_default_str();
    cmd->add_option("--max-memory", args->max_memory,
                    "Refuse settings whose instances would need more memory than this (512M, "
                    "2G; default a quarter of the machine's memory, at most 1G)");
    cmd->add_flag("--json", args->json, "Print a JSON document instead of text");
    cmd->footer(
        "Example:\n  qvhost bench build/native/Tapweave2.qvp --set Oversample=16x --instances 8");
    cmd->callback([args] { RunBench(*args); });
}

}  // namespace qvhost
